// Every render has a budget: templates and the data they run on come from
// outside, so whatever a template asks for ends with output or a template
// error naming the limit, well within a few seconds and without exhausting
// memory or the stack.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "service/gateway/template/budget.h"
#include "service/gateway/template/funcs/sprig.h"
#include "service/gateway/template/template.h"

namespace service::tmpl::funcs {
namespace {

TValue Point() {
  static const model::RealTimeDataList points{{"test", "debug", 1, 0.0}};
  return TValue::FromDataPoints(points);
}

Result<std::string> Render(const std::string& text, const TValue& dot = Point()) {
  return RenderHtml("gw", text, SprigFuncs(), dot);
}

std::string Repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(Budget, HostileTemplatesFailWithTheLimitTheyPassed) {
  struct Row {
    std::string text;
    std::string error_part;
  };
  const Row rows[] = {
      // steps: loops whose every turn is cheap, and a builder called in a loop
      {"{{range until 100000}}{{range until 100000}}{{end}}{{end}}", "render exceeds its budget of 10000000 steps"},
      {"{{len (uniq (until 200000))}}", "render exceeds its budget"},
      // what one function builds
      {"{{until 1000000000}}", "error calling until: list of 1000000000 elements exceeds the limit of 1000000"},
      {"{{untilStep -9223372036854775807 9223372036854775807 1}}", "error calling untilStep: list of"},
      {"{{repeat 100000000 \"ab\"}}", "error calling repeat: text of 200000000 bytes exceeds the limit"},
      {"{{repeat 9223372036854775807 \"ab\"}}", "error calling repeat: strings: Repeat count causes overflow"},
      {"{{indent 1000000 (repeat 100 \"\\n\")}}", "error calling indent: text of"},
      {"{{randAlphaNum 100000000}}", "error calling randAlphaNum: text of"},
      {"{{wrapWith 1 (repeat 100000 \"-\") (repeat 1000 \"a \")}}", "error calling wrapWith: text of"},
      {"{{replace \"\" (repeat 100000 \"-\") (repeat 1000 \"a\")}}", "error calling replace: text of"},
      {"{{splitList \"\" (repeat 2000000 \"a\")}}", "error calling splitList: list of"},
      // (regular expressions are charged their processor time: a slow build
      // may spend the budget before the list is full)
      {"{{regexFindAll \"a\" (repeat 2000000 \"a\") -1}}", "at <regexFindAll"},
      {"{{$l := until 1000000}}{{concat $l $l}}", "error calling concat: list of 2000000 elements"},
      // values that share their parts print, encode and copy far larger than they are
      {"{{$l := list 1 2}}{{range until 60}}{{$l = list $l $l}}{{end}}{{$l}}", "bytes exceeds the limit"},
      {"{{$l := list 1 2}}{{range until 60}}{{$l = list $l $l}}{{end}}{{toJson $l}}", "bytes exceeds the limit"},
      {"{{$l := list 1 2}}{{range until 60}}{{$l = list $l $l}}{{end}}{{deepCopy $l}}", "elements exceeds the limit"},
      // output
      {"{{range until 100}}{{printf \"%1000000d\" 1}}{{end}}", "output exceeds the limit of 16777216 bytes"},
      // nesting of execution: recursion through nested blocks
      {"{{define \"r\"}}" + Repeated("{{if 1}}", 400) + "{{template \"r\" .}}" + Repeated("{{end}}", 400) +
           "{{end}}{{template \"r\" .}}",
       "exceeded maximum template depth (2000)"},
      // nesting of the text: an else-if chain is as deep as it is long
      {"{{if 0}}" + Repeated("{{else if 0}}", 20000) + "{{end}}", "max nesting depth exceeded"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 80));
    auto out = Render(r.text);
    ASSERT_FALSE(out.ok()) << out->size() << " bytes";
    EXPECT_NE(out.error().text().find(r.error_part), std::string::npos) << out.error().text();
  }
}

TEST(Budget, WorkWithinTheLimitsStillRenders) {
  struct Row {
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"{{len (until 1000000)}}", "1000000"},
      {"{{len (repeat 16777216 \"a\")}}", "16777216"},
      // checked arithmetic: the sequence ends where the next value would overflow
      {"{{untilStep 0 9223372036854775807 4611686018427387904}}", "[0 4611686018427387904]"},
      {"{{untilStep 9223372036854775800 9223372036854775807 5}}", "[9223372036854775800 9223372036854775805]"},
      {"{{untilStep -9223372036854775800 -9223372036854775807 -5}}", "[-9223372036854775800 -9223372036854775805]"},
      {"{{until -3}} {{untilStep 5 0 0}}", "[0 -1 -2] []"},
      {"{{if 0}}" + Repeated("{{else if 0}}", 400) + "{{else}}z{{end}}", "z"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 80));
    auto out = Render(r.text);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, r.want);
  }
}

TEST(Budget, NestedRangesAroundATemplateCallEscapeInLinearTime) {
  // Each range body is checked again for re-entry; nested, the checks used
  // to double with every level (2^40 here).
  const int levels = 40;
  TValue dot = TValue::Int(0);
  for (int i = 0; i < levels; i++) dot = TValue::List(TList{dot});
  const std::string text = "{{define \"t\"}}<b>{{.}}</b>{{end}}" + Repeated("{{range .}}", levels) +
                           "{{template \"t\" .}}" + Repeated("{{end}}", levels);
  auto out = Render(text, dot);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, "<b>0</b>");
  // A body that does not end where it began is still refused, at every level.
  auto bad = Render(Repeated("{{range .}}", levels) + "{{template \"t\" .}}<a href=\"" + Repeated("{{end}}", levels) +
                        "{{define \"t\"}}x{{end}}",
                    dot);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("html/template:gw:"), std::string::npos) << bad.error().text();
}

TEST(Budget, ExpensiveFunctionsChargeTheirCost) {
  // An RSA key is charged half the budget before it is made: once most of
  // the budget went on building texts, the render fails at the call.
  auto keys = Render("{{range until 7}}{{$x := repeat 16000000 \"a\"}}{{end}}{{genPrivateKey \"rsa\"}}");
  ASSERT_FALSE(keys.ok());
  EXPECT_NE(keys.error().text().find("at <genPrivateKey \"rsa\">: render exceeds its budget"), std::string::npos)
      << keys.error().text();
  // Cheap ones do not.
  auto small = Render("{{range until 20}}{{genPrivateKey \"ed25519\" | len | lt 10}}{{end}}");
  ASSERT_TRUE(small.ok()) << small.error().text();
}

TEST(Budget, EnvironmentHidesTheServicesOwnSettings) {
  setenv("TRAEFIK.APPSECRET", "s3cret-app", 1);
  setenv("MQTT.PASSWORD", "s3cret-mqtt", 1);
  setenv("MQTT", "s3cret-section", 1);
  setenv("mqtt.password", "s3cret-lower", 1);
  setenv("GW_SITE", "plant-7", 1);
  struct Row {
    std::string text;
    std::string want;
  } rows[] = {
      {"{{env \"TRAEFIK.APPSECRET\"}}|{{env \"MQTT.PASSWORD\"}}|{{env \"MQTT\"}}|{{env \"mqtt.password\"}}", "|||"},
      {"{{expandenv \"${TRAEFIK.APPSECRET}|$MQTT|${mqtt.password}|$GW_SITE\"}}", "|||plant-7"},
      {"{{env \"GW_SITE\"}}", "plant-7"},
  };
  for (const Row& r : rows) {
    auto out = Render(r.text);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, r.want) << r.text;
  }
  auto failed = Render("{{fail (env \"TRAEFIK.APPSECRET\")}}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().find("s3cret"), std::string::npos) << failed.error().text();
  for (const char* name : {"TRAEFIK.APPSECRET", "MQTT.PASSWORD", "MQTT", "mqtt.password", "GW_SITE"}) unsetenv(name);
}

}  // namespace
}  // namespace service::tmpl::funcs
