// Renders every example of the payload-template guide (docs/templates.md)
// with the engine the pipelines use and compares the output the guide shows,
// so the guide cannot drift from the engine. Examples are
//   - table rows after a "<!-- examples: message|batch -->" line:
//     | what | `template` | `output` |   (or: error: <part of the error text>)
//   - a "```template message|batch" block followed by an "```output" block.
// They render over the sample message and batch the guide itself shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service/gateway/gateway.h"
#include "service/gateway/template/funcs/sprig.h"
#include "service/model/codec.h"

namespace {

using service::gateway::Gateway;

struct Example {
  int line = 0;
  std::string kind;  // "message" or "batch"
  std::string name;  // first table cell, if any
  std::string text;
  std::string output;
  bool fails = false;  // output is then a part of the error text
};

struct Guide {
  std::vector<Example> examples;
  std::string sampleMessage, sampleBatch;
  std::vector<std::string> functionRows;  // names in the function tables
};

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 1; i < row.size(); ++i) {  // row[0] is the leading '|'
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (row[i] == '|') {
      cells.push_back(cell);
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  for (auto& c : cells) {
    c.erase(0, c.find_first_not_of(' '));
    c.erase(c.find_last_not_of(' ') + 1);
  }
  return cells;
}

bool CodeSpan(const std::string& cell, std::string* inner) {
  if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') return false;
  *inner = cell.substr(1, cell.size() - 2);
  return true;
}

Guide ReadGuide() {
  Guide g;
  std::ifstream in(std::string(GUIDE_DIR) + "/templates.md");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);

  std::string tableKind;  // set by a marker, until the table ends
  bool inFunctions = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.starts_with("## ")) inFunctions = l == "## The functions";
    if (l.starts_with("<!-- examples: ")) {
      tableKind = l.substr(15, l.find(' ', 15) - 15);
      continue;
    }
    if (!tableKind.empty()) {
      if (l.empty() && i > 0 && lines[i - 1].starts_with('|')) tableKind.clear();
      if (!l.starts_with('|') || l.starts_with("| ---")) continue;
      auto cells = Cells(l);
      Example e;
      e.line = static_cast<int>(i + 1);
      e.kind = tableKind;
      if (cells.size() < 3 || !CodeSpan(cells[1], &e.text)) continue;  // the header
      std::string name;
      if (CodeSpan(cells[0], &name)) {
        e.name = name;
        if (inFunctions) g.functionRows.push_back(name);
      }
      if (cells[2].starts_with("error: ")) {
        e.fails = true;
        e.output = cells[2].substr(7);
      } else if (!CodeSpan(cells[2], &e.output)) {
        ADD_FAILURE() << "line " << e.line << ": output is neither `text` nor error: ...";
        continue;
      }
      g.examples.push_back(e);
      continue;
    }
    // Fenced blocks: the samples, and template/output pairs.
    if (!l.starts_with("```") || l == "```") continue;
    const std::string info = l.substr(3);
    std::string body;
    size_t j = i + 1;
    for (; j < lines.size() && lines[j] != "```"; ++j) body += lines[j] + "\n";
    if (!body.empty()) body.pop_back();  // the fence's own line break
    if (info == "json sample-message") g.sampleMessage = body;
    if (info == "json sample-batch") g.sampleBatch = body;
    if (info.starts_with("template ")) {
      Example e;
      e.line = static_cast<int>(i + 1);
      e.kind = info.substr(9);
      e.text = body;
      g.examples.push_back(e);
    }
    if (info == "output") {
      if (g.examples.empty() || !g.examples.back().output.empty()) {
        ADD_FAILURE() << "line " << i + 1 << ": an output block without its template";
      } else {
        g.examples.back().output = body;
      }
    }
    i = j;
  }
  return g;
}

class TemplateGuide : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);  // the guide shows dates in UTC
    tzset();
    setenv("PLANT", "north", 1);
    setenv("DB_PASSWORD", "s3cret", 1);
    setenv("HTTP_PROXY", "http://op:s3cret@proxy:3128", 1);
  }
};

TEST_F(TemplateGuide, EveryExampleRendersAsShown) {
  const Guide g = ReadGuide();
  auto message = service::model::DecodeDataMessage(g.sampleMessage);
  ASSERT_TRUE(message.ok()) << "sample message: " << message.error().text();
  auto batch = service::model::DecodeRealTimeDataList(g.sampleBatch);
  ASSERT_TRUE(batch.ok()) << "sample batch: " << batch.error().text();
  ASSERT_EQ(batch->size(), 2u);

  ASSERT_GT(g.examples.size(), 150u) << "the guide's examples were not found";
  for (const Example& e : g.examples) {
    SCOPED_TRACE("docs/templates.md:" + std::to_string(e.line) + ": " + e.text);
    ASSERT_TRUE(e.kind == "message" || e.kind == "batch") << e.kind;
    auto out = e.kind == "message" ? Gateway::TemplateRealData("gw", e.text, *message)
                                   : Gateway::Template("gw", e.text, *batch);
    if (e.fails) {
      ASSERT_FALSE(out.ok()) << "rendered " << *out;
      EXPECT_NE(out.error().text().find(e.output), std::string::npos) << out.error().text();
    } else {
      ASSERT_TRUE(out.ok()) << out.error().text();
      EXPECT_EQ(*out, e.output);
    }
  }
}

// The function tables name each library function exactly once, and nothing
// the library lacks (a row may show an error case of a function listed above).
TEST_F(TemplateGuide, FunctionTablesCoverTheWholeLibrary) {
  const Guide g = ReadGuide();
  std::set<std::string> listed;
  for (const auto& row : g.functionRows) {
    const std::string name = row.substr(0, row.find(' '));
    EXPECT_TRUE(service::tmpl::funcs::SprigFuncs().contains(name)) << name << " is not in the library";
    if (row.find(' ') == std::string::npos) {
      EXPECT_TRUE(listed.insert(name).second) << name << " is listed twice";
    }
  }
  std::vector<std::string> missing;
  for (const auto& [name, f] : service::tmpl::funcs::SprigFuncs()) {
    if (!listed.contains(name)) missing.push_back(name);
  }
  EXPECT_TRUE(missing.empty()) << "not in the guide: " << ::testing::PrintToString(missing);
  EXPECT_EQ(listed.size(), 150u);
}

}  // namespace
