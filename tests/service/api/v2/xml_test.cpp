// The XML reader of platform replies.
#include "service/api/v2/xml.h"

#include <gtest/gtest.h>

namespace service::api::v2 {
namespace {

// name(text)[children...] of a tree, for comparing shapes in one line.
std::string Shape(const XmlElement& e) {
  std::string out = e.name + "(" + e.text + ")";
  if (!e.children.empty()) {
    out += "[";
    for (const auto& c : e.children) out += Shape(c) + " ";
    out.back() = ']';
  }
  return out;
}

TEST(Xml, DocumentsReadAsElementsWithTheirText) {
  struct Case {
    std::string in, shape;
  } cases[] = {
      {"<a>x</a>", "a(x)"},
      {R"(<?xml version="1.0"?><!DOCTYPE a [<!ENTITY e "x">]><!--c--><a k='v>' j="1"><b/><c>1</c><c>2</c></a> trailing <junk)",
       "a()[b() c(1) c(2)]"},
      {"<p:a xmlns:p='u'><p:b>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;&#x4e2d;</p:b></p:a>", "a()[b(<&>\"'AB\xe4\xb8\xad)]"},
      {"<a>1<![CDATA[<not> & markup]]>2<!-- gone -->3</a>", "a(1<not> & markup23)"},
      {"text before <a/>", "a()"},
  };
  for (const auto& c : cases) {
    auto got = ParseXml(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(Shape(*got), c.shape) << c.in;
  }
}

TEST(Xml, MalformedDocumentsAreErrorsNamingTheLine) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"<a><b></a>", "XML syntax error on line 1: element <b> closed by </a>"},
      {"<a>\n<b>", "XML syntax error on line 2: unexpected EOF"},
      {"", "XML syntax error on line 1: unexpected EOF"},
      {"<a>&nbsp;</a>", "XML syntax error on line 1: invalid character entity &nbsp;"},
      {"<a>&#0;</a>", "XML syntax error on line 1: invalid character entity &#0;"},
      {"<a k=v></a>", "XML syntax error on line 1: unquoted or missing attribute value in element"},
      {"</a>", "XML syntax error on line 1: unexpected end element </a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseXml(c.in).error().text(), c.error) << c.in;

  std::string deep;
  for (int i = 0; i < 10'000; ++i) deep += "<a>";
  for (int i = 0; i < 10'000; ++i) deep += "</a>";
  EXPECT_TRUE(ParseXml(deep).ok());
  EXPECT_EQ(ParseXml("<a>" + deep + "</a>").error().text(),
            "XML syntax error on line 1: exceeded max depth");
}

TEST(Xml, IntegersReadAsGoReadsThem) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"", 0}, {" 42\n", 42}, {"-7", -7}, {"+7", 7}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt}, {"2.5", std::nullopt}, {"1e3", std::nullopt},
      {" ", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = XmlInt(XmlElement{"n", c.text, {}});
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().text().rfind("strconv.ParseInt: parsing ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace service::api::v2
