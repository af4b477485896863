// The maps of a data message are shared read-only by every gateway's render.
// A render that changes one (set, unset, merge) changes its own copy: it sees
// the change for the rest of that render, nobody else ever does. Outside a
// render the functions hand back a changed copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/gateway/template/funcs/sprig.h"
#include "service/gateway/template/template.h"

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

TEST(SharedData, ARenderSeesItsOwnChangesOfTheMessageMapsOnly) {
  model::DataMessage m;
  m.Uid = "u1";
  m.Fields = std::make_shared<const service::ValueMap>(service::ValueMap{
      {"a", 1.0}, {"o", service::ValueMap{{"x", 1.0}}}, {"l", service::ValueList{service::ValueMap{{"y", 2.0}}}}});
  const service::ValueMap before = *m.Fields;
  // Changes in place, also of maps nested in the message's maps, and of
  // a map reached before the change.
  const char* text =
      R"({{$f := .Fields}}{{$_ := set .Fields "site" "a"}}{{$_ := set .Fields.o "z" 3}})"
      R"({{$_ := set (index .Fields.l 0) "w" 4}}{{$_ := unset $f "a"}}{{toJson .Fields}} {{$f.site}})";
  auto t = Template::Parse("gw", text, SprigFuncs());
  ASSERT_TRUE(t.ok()) << t.error().text();
  for (int render = 0; render < 2; render++) {
    auto out = t->Execute(TValue::FromMessage(m));
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, "{&#34;l&#34;:[{&#34;w&#34;:4,&#34;y&#34;:2}],&#34;o&#34;:{&#34;x&#34;:1,&#34;z&#34;:3},"
                    "&#34;site&#34;:&#34;a&#34;} a");
  }
  EXPECT_EQ(*m.Fields, before);
  // Another template over the same message sees the data as it came.
  auto other = RenderHtml("gw2", "{{toJson .Fields}}", SprigFuncs(), TValue::FromMessage(m));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, "{&#34;a&#34;:1,&#34;l&#34;:[{&#34;y&#34;:2}],&#34;o&#34;:{&#34;x&#34;:1}}");
  // A message without the map: setting into it is the reference's error.
  auto nil = RenderHtml("gw", R"({{$_ := set .InputMap "k" 1}})", SprigFuncs(), TValue::FromMessage(m));
  ASSERT_FALSE(nil.ok());
  EXPECT_NE(nil.error().text().find("assignment to entry in nil map"), std::string::npos);
}

TEST(SharedData, SliceOfAnEmptyListIsNil) {
  auto out = RenderHtml("gw", "[{{slice (list) 0}}] [{{slice (list) 1}}] [{{slice (list 1) 1}}] {{typeOf (slice (list))}}",
                        SprigFuncs(), TValue::FromMessage(model::DataMessage{}));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, "[] [] [[]] &lt;nil&gt;");
}

TEST(SharedData, SetOnAnAbsentMapIsAnError) {
  std::vector<TValue> args = {TValue::FromJsonMap(nullptr), TValue::String("a"), TValue::Int(1)};
  EXPECT_FALSE(SprigFuncs().at("set").call(std::span<const TValue>(args)).ok());
}

}  // namespace
}  // namespace service::tmpl::funcs
