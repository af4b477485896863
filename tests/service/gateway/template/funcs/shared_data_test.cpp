// The maps of a data message are shared read-only by every gateway's render.
// Functions that "change" a dictionary must leave such a map as it was and
// hand back the changed copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/gateway/template/funcs/sprig.h"

namespace service::tmpl::funcs {
namespace {

TEST(SharedData, DictionaryFunctionsLeaveMessageMapsUnchanged) {
  const auto fields = std::make_shared<const service::ValueMap>(
      service::ValueMap{{"temp", 21.5}, {"nested", service::ValueMap{{"a", 1.0}}}});
  const service::ValueMap before = *fields;
  const TValue shared = TValue::FromJsonMap(fields);
  const TValue extra = TValue::Map(TMap{{"temp", TValue::Int(1)}, {"x", TValue::Int(2)}});

  struct Case {
    const char* fn;
    std::vector<TValue> args;
    std::vector<std::string> want_keys;  // keys of the returned dictionary
  } cases[] = {
      {"set", {shared, TValue::String("x"), TValue::Int(1)}, {"nested", "temp", "x"}},
      {"unset", {shared, TValue::String("temp")}, {"nested"}},
      {"merge", {shared, extra}, {"nested", "temp", "x"}},
      {"mergeOverwrite", {shared, extra}, {"nested", "temp", "x"}},
      {"omit", {shared, TValue::String("temp")}, {"nested"}},
      {"pick", {shared, TValue::String("temp")}, {"temp"}},
  };
  for (auto& c : cases) {
    auto out = SprigFuncs().at(c.fn).call(std::span<const TValue>(c.args));
    ASSERT_TRUE(out.ok()) << c.fn << ": " << out.error().text();
    EXPECT_EQ(out->keys(), c.want_keys) << c.fn;
    EXPECT_EQ(*fields, before) << c.fn << " changed the shared map";
  }
  // The overwriting merge replaced the value in its result only.
  std::vector<TValue> args = {shared, extra};
  auto merged = SprigFuncs().at("mergeOverwrite").call(std::span<const TValue>(args));
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->find("temp")->as_int(), 1);
  EXPECT_EQ(fields->at("temp").as_number(), 21.5);
}

TEST(SharedData, SetOnAnAbsentMapIsAnError) {
  std::vector<TValue> args = {TValue::FromJsonMap(nullptr), TValue::String("a"), TValue::Int(1)};
  EXPECT_FALSE(SprigFuncs().at("set").call(std::span<const TValue>(args)).ok());
}

}  // namespace
}  // namespace service::tmpl::funcs
