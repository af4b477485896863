// Engine behaviour the reference table cannot show: text mode, reuse of a
// parsed template, concurrent execution and the limits that keep hostile
// templates from exhausting the stack.
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/gateway/template/func.h"
#include "service/gateway/template/template.h"
#include "service/gateway/template/template_cache.h"

namespace service::tmpl {
namespace {

const FuncMap kNoFuncs;

model::DataMessage Message() {
  model::DataMessage m;
  m.ModelID = "m1";
  m.Uid = "u1";
  m.Time = 1700000000123;
  // "s" holds characters that HTML must escape. "n" is present but null, to be told apart from a
  // key that is missing.
  m.Fields = std::make_shared<const ValueMap>(ValueMap{{"temp", 21.5}, {"s", "a<b>&\"c\""}, {"n", nullptr}});
  return m;
}

TEST(TextMode, PrintsValuesAsTheyAreAndNoValueVisibly) {
  struct Row {
    const char* text;
    const char* plain;
    const char* html;
  };
  // A missing key and a null both print <no value> in text mode and nothing in HTML mode. HTML
  // mode also drops the comment, which text mode keeps.
  const Row rows[] = {
      {"{{.Fields.s}}", "a<b>&\"c\"", "a&lt;b&gt;&amp;&#34;c&#34;"},
      {"{{.Fields.nope}}", "<no value>", ""},
      {"{{.Fields.n}}", "<no value>", ""},
      {"<a href=\"{{.Uid}}\">", "<a href=\"u1\">", "<a href=\"u1\">"},
      {"<!-- kept -->{{.Time}}", "<!-- kept -->1700000000123", "1700000000123"},
      {"<a title=\"{{.Uid}}", "<a title=\"u1", ""},  // unterminated tag: only HTML mode fails
  };
  TValue dot = TValue::FromMessage(Message());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto plain = RenderText("doc", r.text, kNoFuncs, dot);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ(*plain, r.plain);
    auto html = RenderHtml("doc", r.text, kNoFuncs, dot);
    // Only the last row ends with the action itself; its html column is not compared, since
    // rendering must fail.
    if (std::string(r.text).ends_with("{{.Uid}}")) {
      EXPECT_FALSE(html.ok());
    } else {
      ASSERT_TRUE(html.ok()) << html.error().text();
      EXPECT_EQ(*html, r.html);
    }
  }
}

TEST(ParsedTemplate, GivesTheSameResultsOnEveryExecution) {
  auto t = Template::Parse("gw", "{{range .}}{{.TagId}}={{.Value}};{{end}}", kNoFuncs);
  ASSERT_TRUE(t.ok()) << t.error().text();
  model::RealTimeDataList a{{"t1", "u1", 1, 21.5}}, b{{"t2", "u1", 2, "x<y"}};
  EXPECT_EQ(*t->Execute(TValue::FromDataPoints(a)), "t1=21.5;");
  EXPECT_EQ(*t->Execute(TValue::FromDataPoints(b)), "t2=x&lt;y;");
  // Repeats the first data after the second, so anything left behind by the run on b would show
  // here.
  EXPECT_EQ(*t->Execute(TValue::FromDataPoints(a)), "t1=21.5;");

  // A template that cannot be escaped fails every time, with the same text.
  auto bad = Template::Parse("gw", "<a title=\"{{.}}", kNoFuncs);
  // Parsing succeeds although the attribute is never closed; the escaping error appears only on
  // execution.
  ASSERT_TRUE(bad.ok());
  auto e1 = bad->Execute(TValue()), e2 = bad->Execute(TValue());
  ASSERT_FALSE(e1.ok());
  EXPECT_EQ(e1.error(), e2.error());
}

TEST(ParsedTemplate, ExecutesConcurrently) {
  auto t = Template::Parse("gw", "{{range .}}<a href=\"/x?t={{.TagId}}\">{{.Value}}</a>{{end}}", kNoFuncs);
  ASSERT_TRUE(t.ok());
  model::RealTimeDataList points;
  for (int i = 0; i < 50; i++) points.push_back({"t" + std::to_string(i), "u", i, i * 1.5});
  TValue dot = TValue::FromDataPoints(points);
  std::string want = *t->Execute(dot);
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<std::string> got(4);
  {
    // jthread joins when the block ends, so got is read only after every thread has finished.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); i++)
      threads.emplace_back([&, i] {
        for (int k = 0; k < 20; k++) got[i] = *t->Execute(dot);
      });
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(TemplateCache, ReturnsWhatAFreshParseGives) {
  TemplateCache cache(2);
  TValue dot = TValue::FromMessage(Message());
  auto a1 = cache.Get("gw", "{{.Uid}}", kNoFuncs);
  auto a2 = cache.Get("gw", "{{.Uid}}", kNoFuncs);
  ASSERT_TRUE(a1.ok() && a2.ok());
  // Compares addresses, not output: the second Get must hand back the very template parsed by the
  // first.
  EXPECT_EQ(a1->get(), a2->get());  // kept
  EXPECT_EQ(*(*a1)->Execute(dot), "u1");
  // Another name is another template (names appear in errors).
  auto b = cache.Get("other", "{{.Nope}}", kNoFuncs);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->Execute(dot).error(), RenderHtml("other", "{{.Nope}}", kNoFuncs, dot).error());
  // Text mode and HTML mode differ.
  auto t = cache.Get("gw", "{{.Uid}}", kNoFuncs, Mode::Text);
  ASSERT_TRUE(t.ok());
  EXPECT_NE(t->get(), a1->get());
  // Parse errors come back each time and are not kept.
  auto bad = cache.Get("gw", "{{range .}}", kNoFuncs);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), RenderHtml("gw", "{{range .}}", kNoFuncs, dot).error());
  // Capacity 2: the least recently used entry ("gw" html) was dropped.
  auto a3 = cache.Get("gw", "{{.Uid}}", kNoFuncs);
  ASSERT_TRUE(a3.ok());
  // The kept entries went "gw" html, "other", "gw" text; the third exceeded the capacity of 2 and
  // pushed out the first. a1 still holds the old template, so its address cannot be reused and the
  // comparison is reliable.
  EXPECT_NE(a3->get(), a1->get());
}

TEST(Limits, HostileTemplatesFailWithoutCrashing) {
  struct Row {
    std::string text;
    std::string error_part;
  };
  // The rows cover a template calling itself, 100000 nested parentheses and 10000 nested blocks.
  // The first parses and must be stopped while executing; the other two fail on nesting.
  const Row rows[] = {
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", "exceeded maximum template depth"},
      {"{{" + std::string(100000, '(') + "1" + std::string(100000, ')') + "}}", "max nesting depth exceeded"},
      {[] {
         std::string s;
         // The blocks are never closed, so the depth limit has to be reported before the parser
         // complains about a missing end.
         for (int i = 0; i < 10000; i++) s += "{{if 1}}";
         return s;
       }(),
       "max nesting depth exceeded"},
  };
  for (const Row& r : rows) {
    // Shortened because the parenthesis row alone is 200005 bytes long.
    SCOPED_TRACE(r.text.substr(0, 40));
    auto out = RenderHtml("gw", r.text, kNoFuncs, TValue::Int(1));
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().text().find(r.error_part), std::string::npos) << out.error().text();
  }
}

TEST(Limits, AFunctionThatThrowsFailsTheRenderOnly) {
  FuncMap funcs;
  // The exception must become an ordinary template error carrying its what() text, instead of
  // leaving RenderHtml.
  funcs["grow"] = Function{{}, false, [](std::span<const TValue>) -> Result<TValue> { throw std::bad_alloc(); }};
  funcs["boom"] = Function{{Param::String}, false, [](std::span<const TValue> a) -> Result<TValue> {
                             throw std::runtime_error("bad " + a[0].as_string());
                           }};
  auto grow = RenderHtml("gw", "a{{grow}}", funcs, TValue::Int(1));
  ASSERT_FALSE(grow.ok());
  // The column counts from zero: in a{{grow}} the name starts at 3, after "a" and two braces. In
  // the piped template below, boom starts at 8.
  EXPECT_EQ(grow.error().text(), "template: gw:1:3: executing \"gw\" at <grow>: error calling grow: std::bad_alloc");
  // The piped "x" arrives as the function's argument a[0], hence "bad x" in the message.
  auto boom = RenderHtml("gw", "{{\"x\" | boom}}", funcs, TValue::Int(1));
  ASSERT_FALSE(boom.ok());
  EXPECT_EQ(boom.error().text(), "template: gw:1:8: executing \"gw\" at <boom>: error calling boom: bad x");
  // The next render goes on as usual.
  EXPECT_EQ(*RenderHtml("gw", "{{.}}", funcs, TValue::Int(1)), "1");
}

TEST(Values, RecordsAndJsonTypesAsTemplatesSeeThem) {
  model::RealTimeDataList points{{"t1", "u1", 5, ValueList{1.0, "a"}}};
  TValue dot = TValue::FromDataPoints(points);
  EXPECT_EQ(dot.TypeName(), "*[]model.RealTimeData");
  EXPECT_EQ(dot.KindName(), "ptr");
  // The list is seen as a pointer to a slice, so it has to be followed with pointee() before an
  // element can be taken.
  TValue rec = dot.pointee().at(0);
  EXPECT_EQ(rec.KindName(), "struct");
  const TValue* value = rec.as_record().field("Value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->TypeName(), "[]interface {}");
  EXPECT_EQ(ToText(*value), "[1 a]");
  // Text lists a record's values without names, while JSON uses keys such as tagId. The number 1.0
  // prints as 1 in both.
  EXPECT_EQ(ToText(rec), "{t1 u1 5 [1 a]}");
  EXPECT_EQ(*ToJson(rec), R"({"tagId":"t1","uid":"u1","time":5,"value":[1,"a"]})");

  TValue absent = TValue::FromMessage(model::DataMessage{});
  const TValue* fields = absent.as_record().field("Fields");
  ASSERT_NE(fields, nullptr);
  // A message without Fields gives a nil map, not a missing field: it prints like an empty map but
  // encodes as null.
  EXPECT_TRUE(fields->is_nil());
  EXPECT_EQ(ToText(*fields), "map[]");
  EXPECT_EQ(*ToJson(*fields), "null");
  // JSON has no notation for NaN, so encoding must return an error.
  EXPECT_FALSE(ToJson(TValue::Float(std::nan(""))).ok());
}

}  // namespace
}  // namespace service::tmpl
