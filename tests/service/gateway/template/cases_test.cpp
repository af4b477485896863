// The engine against the reference renderer's outputs: testdata/cases.jsonl
// holds, per case, the template, the data and what the reference rendered
// (output and error), grouped by area. Regenerate it with
// tools/tmpl-render/refresh_cases.py after adding cases to testdata/cases.txt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "service/gateway/template/template.h"
#include "service/json/json.h"
#include "service/model/codec.h"
#ifdef TMPL_WITH_FUNCS
#include "service/gateway/template/funcs/sprig.h"
#endif

namespace service::tmpl {
namespace {

struct Case {
  std::string id, group, name, kind, text, output, error, match;
  std::string data;  // JSON text
};

std::vector<Case> LoadCases() {
  // The reference outputs were rendered with TZ=UTC (dates use the local zone).
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<Case> cases;
  std::ifstream in(std::string(TMPL_TESTDATA) + "/cases.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto v = json::Parse(line);
    if (!v.ok()) continue;
    auto str = [&](const char* k) {
      const Value* f = v->find(k);
      return f && f->is_string() ? f->as_string() : std::string();
    };
    Case c{str("id"), str("group"), str("name"), str("kind"), str("template"), str("output"), str("error"),
           str("match"), {}};
    if (const Value* d = v->find("data")) c.data = json::Encode(*d);
    cases.push_back(std::move(c));
  }
  return cases;
}

const FuncMap& Library() {
#ifdef TMPL_WITH_FUNCS
  return funcs::SprigFuncs();
#else
  static const FuncMap none;
  return none;
#endif
}

Result<std::string> Render(const Case& c) {
  if (c.kind == "batch") {
    auto list = model::DecodeRealTimeDataList(c.data);
    if (!list.ok()) return list.error();
    return RenderHtml(c.name, c.text, Library(), TValue::FromDataPoints(*list));
  }
  auto msg = model::DecodeDataMessage(c.data);
  if (!msg.ok()) return msg.error();
  return RenderHtml(c.name, c.text, Library(), TValue::FromMessage(*msg));
}

class ReferenceCases : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceCases, RenderAsTheReference) {
  static const std::vector<Case> all = LoadCases();
  ASSERT_FALSE(all.empty()) << "no cases in " << TMPL_TESTDATA;
  int run = 0;
  for (const Case& c : all) {
    if (c.group != GetParam()) continue;
    SCOPED_TRACE(c.id + ": " + c.text);
    Result<std::string> got = Render(c);
#ifndef TMPL_WITH_FUNCS
    // Without the function library, cases that call it cannot run.
    if (!got.ok() && got.error().text().find("not defined") != std::string::npos &&
        c.error.find("not defined") == std::string::npos)
      continue;
#endif
    run++;
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.output);
    } else if (c.match == "error") {
      // The reference names its own record types (main.X): compare presence.
      EXPECT_FALSE(got.ok()) << "want an error like: " << c.error;
    } else {
      ASSERT_FALSE(got.ok()) << "got output " << *got;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  EXPECT_GT(run, 0);
}

INSTANTIATE_TEST_SUITE_P(Groups, ReferenceCases, ::testing::Values("spec", "parse", "exec", "print", "escape", "library"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace service::tmpl
