// Values a template can build without bound: lists and maps nested in a
// loop, and maps changed in place. Whatever the template builds, rendering
// ends with output or an error; it never exhausts the stack or loops.
#include <gtest/gtest.h>

#include <string>

#include "service/gateway/template/funcs/sprig.h"
#include "service/gateway/template/template.h"

namespace service::tmpl::funcs {
namespace {

Result<std::string> Render(const std::string& text) {
  return RenderHtml("gw", text, SprigFuncs(), TValue::FromDataPoints({}));
}

TEST(Nesting, DeeplyNestedValuesRenderAndAreFreed) {
  // Half a million maps, each inside the next: freed without recursion.
  auto len = Render(R"({{$d := dict}}{{range until 500000}}{{$d = dict "x" $d}}{{end}}{{len $d}})");
  ASSERT_TRUE(len.ok()) << len.error().text();
  EXPECT_EQ(*len, "1");
  // Printed, encoded, compared and copied only down to the engine's limit.
  const std::string chain = R"({{$d := dict}}{{range until 5000}}{{$d = dict "x" $d}}{{end}})";
  auto printed = Render(chain + "{{print $d | len | lt 1000}} {{print $d | contains \"<too deep>\"}}");
  ASSERT_TRUE(printed.ok()) << printed.error().text();
  EXPECT_EQ(*printed, "true true");
  auto json = Render(chain + "[{{toJson $d}}]<script>var d = {{$d}};</script>");
  ASSERT_TRUE(json.ok()) << json.error().text();
  EXPECT_EQ(*json, "[]<script>var d =  /* json: value nested too deeply */null ;</script>");
  auto same = Render(chain + "{{deepEqual $d $d}} {{len (deepCopy $d)}}");
  ASSERT_TRUE(same.ok()) << same.error().text();
  EXPECT_EQ(*same, "true 1");
}

TEST(Nesting, ChangesInPlaceNeverMakeAMapContainItself) {
  // A long chain built by set, then closed into a ring at its far end.
  auto ring = Render(R"({{$d := dict}}{{$c := $d}}{{range until 100000}}{{$n := dict}})"
                     R"({{$_ := set $c "x" $n}}{{$c = $n}}{{end}}{{$_ := set $c "y" $d}})");
  ASSERT_FALSE(ring.ok());
  EXPECT_NE(ring.error().text().find("error calling set: a dictionary cannot contain itself"), std::string::npos)
      << ring.error().text();
  // Through a list, and through merge into a nested map.
  EXPECT_FALSE(Render(R"({{$d := dict}}{{$_ := set $d "l" (list 1 (list $d))}})").ok());
  EXPECT_FALSE(Render(R"({{$n := dict}}{{$d := dict "a" $n}}{{$_ := merge $d (dict "a" (dict "x" $d))}})").ok());
  // Holding the same map twice is no cycle.
  auto twice = Render(R"({{$n := dict "k" 1}}{{$d := dict}}{{$_ := set $d "a" $n}}{{$_ := set $d "b" (list $n)}}{{$d}})");
  ASSERT_TRUE(twice.ok()) << twice.error().text();
  EXPECT_EQ(*twice, "map[a:map[k:1] b:[map[k:1]]]");
}

}  // namespace
}  // namespace service::tmpl::funcs
