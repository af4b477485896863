#include <gtest/gtest.h>

#include "service/config/parse.h"

namespace service::config {
namespace {

struct FormatCase {
  std::string format;
  std::string text;
};

// Every format expresses the same configuration; reading it back through the
// conversions must give the same values.
const std::vector<FormatCase>& SameConfigInEveryFormat() {
  static const std::vector<FormatCase> cases = {
      {"ini", "; comment\n[log]\nLevel = debug\n[service]\nport: 0x1F90\nenable = true\n[redis]\nclusterNode = a:1 b:2\n"},
      {"json", R"({"Log": {"level": "debug"}, "service": {"port": 8080, "enable": true}, "redis": {"clusterNode": ["a:1", "b:2"]}})"},
      {"toml", "[log]\nlevel = \"debug\"\n[service]\nport = 8080\nenable = true\n[redis]\nclusterNode = [\"a:1\", \"b:2\"]\n"},
      {"yaml", "log:\n  level: debug\nservice:\n  port: 8080\n  enable: true\nredis:\n  clusterNode:\n    - a:1\n    - b:2\n"},
      {"yml", "log: {level: debug}\nservice: {port: 8080, enable: true}\nredis: {clusterNode: [\"a:1\", \"b:2\"]}\n"},
      {"properties", "# comment\nlog.level=debug\nservice.port : 8080\nservice.enable true\nredis.clusterNode=a:1 \\\n  b:2\n"},
      {"props", "! comment\nLOG.LEVEL=debug\nservice.port=8080\nservice.enable=true\nredis.clusterNode=a\\:1 b\\:2\n"},
      {"prop", "log.level=debug\nservice.port=8080\nservice.enable=1\nredis.clusterNode=a:1 b:2\n"},
      {"hcl", "# comment\nlog {\n  level = \"debug\"\n}\n/* block */ service { port = 8080, enable = true }\n// list\nredis = { clusterNode = [\"a:1\", \"b:2\"] }\n"},
      {"dotenv", "# comment\nlog.level=debug\nexport service.port=8080\nservice.enable=\"true\"\nredis.clusterNode='a:1 b:2'\n"},
      {"env", "log.level = debug # trailing comment\nservice.port=8080\nservice.enable=true\nredis.clusterNode=a:1 b:2\n"},
  };
  return cases;
}

TEST(Formats, EveryFormatReadsTheSameConfiguration) {
  for (const auto& c : SameConfigInEveryFormat()) {
    SCOPED_TRACE(c.format);
    auto parsed = ParseFormat(c.format, c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    auto& s = *parsed;
    ASSERT_TRUE(s.count("log.level"));
    EXPECT_EQ(s["log.level"].AsString(), "debug");
    EXPECT_EQ(s["service.port"].AsInt(), 8080);
    EXPECT_TRUE(s["service.enable"].AsBool());
    EXPECT_EQ(s["redis.clusternode"].AsList(), (std::vector<std::string>{"a:1", "b:2"}));
  }
}

TEST(Formats, BrokenTextIsAnErrorInEveryStrictFormat) {
  const std::vector<FormatCase> broken = {
      {"ini", "[log\nlevel=debug\n"},
      {"ini", "[log]\njust a line\n"},
      {"json", "{\"log\": {\"level\": }"},
      {"json", "[1, 2]"},
      {"toml", "[log\nlevel = debug"},
      {"yaml", "log: [a, b\n"},
      {"yaml", "- a\n- b\n"},
      {"hcl", "log { level = \"debug\"\n"},
      {"hcl", "log = \"unterminated\n"},
      {"hcl", "log = [1, 2\n"},
      {"hcl", "log = \"ends in a backslash\\"},
      {"yaml", "a: &x\n  b: {c: *x}\n"},  // an alias inside its own anchor
      {"dotenv", "justakey\n"},
      {"dotenv", "k='unterminated\n"},
      {"properties", "k=\\u12G4\n"},
  };
  for (const auto& c : broken) {
    auto parsed = ParseFormat(c.format, c.text);
    EXPECT_FALSE(parsed.ok()) << c.format << ": " << c.text;
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().text().empty());
    }
  }
}

TEST(Formats, ParseErrorsDoNotRepeatTheBrokenLine) {
  // A malformed line is often a credential written the wrong way.
  const std::vector<FormatCase> broken = {
      {"ini", "[db]\npassword s3cret\n"}, {"ini", "[s3cret\n"},        {"dotenv", "password s3cret\n"},
      {"env", "password='s3cret\n"},     {"hcl", "password = s3cret\n"}, {"properties", "password=s3cret\\u12\n"},
  };
  for (const auto& c : broken) {
    auto parsed = ParseFormat(c.format, c.text);
    ASSERT_FALSE(parsed.ok()) << c.format << ": " << c.text;
    EXPECT_EQ(parsed.error().text().find("s3cret"), std::string::npos) << parsed.error().text();
  }
}

TEST(Formats, DetailsOfTheHandWrittenParsers) {
  struct Case { std::string format, text, key, want; };
  const std::vector<Case> cases = {
      {"ini", "[a]\nk = \"x # y ; z\"\n", "a.k", "x # y ; z"},
      {"ini", "[a]\nk = x # comment\n", "a.k", "x"},
      {"ini", "[a]\nk = 'single'\n", "a.k", "single"},
      {"ini", "[a.b]\nk = v=w\n", "a.b.k", "v=w"},
      {"ini", "top = 1\n[a]\n", "top", "1"},
      {"ini", "\xEF\xBB\xBF[a]\r\nk = crlf\r\n", "a.k", "crlf"},
      {"properties", "k = a\\tb\\u00e9\\\\\n", "k", "a\tb\xC3\xA9\\"},
      {"properties", "k=one \\\n    two\n", "k", "one two"},
      {"properties", "k\\=x=v\n", "k=x", "v"},
      {"dotenv", "K=\"a\\nb\"\n", "k", "a\nb"},
      {"dotenv", "K='a\\nb'\n", "k", "a\\nb"},
      {"dotenv", "K=a#b\n", "k", "a#b"},
      {"hcl", "service \"api\" { port = 1 }\n", "service.api.port", "1"},
      {"hcl", "\"quoted key\" = -2.5\n", "quoted key", "-2.5"},
      {"hcl", "a { b { c = \"d\" } }\n", "a.b.c", "d"},
      {"yaml", "a:\n  b: 'x: y'\n", "a.b", "x: y"},
      {"toml", "a.b = 1.5\n", "a.b", "1.5"},
      {"json", R"({"a": {"b": {"c": "deep"}}, "n": null})", "a.b.c", "deep"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseFormat(c.format, c.text);
    ASSERT_TRUE(parsed.ok()) << c.format << ": " << c.text << ": " << parsed.error().text();
    auto it = parsed->find(c.key);
    ASSERT_NE(it, parsed->end()) << c.format << ": " << c.text;
    EXPECT_EQ(it->second.AsString(), c.want) << c.format << ": " << c.text;
  }
}

TEST(Formats, EmptyFilesHoldNothingAndUnknownFormatsAreRefused) {
  for (auto f : kFormats) {
    if (f == "json") continue;  // an empty document is not JSON
    auto parsed = ParseFormat(f, "");
    ASSERT_TRUE(parsed.ok()) << f << ": " << parsed.error().text();
    EXPECT_TRUE(parsed->empty()) << f;
  }
  EXPECT_FALSE(ParseFormat("xml", "<a/>").ok());
  EXPECT_TRUE(IsSupportedFormat("props"));
  EXPECT_FALSE(IsSupportedFormat("INI"));
}

}  // namespace
}  // namespace service::config
