#include <gtest/gtest.h>
#include <stdlib.h>

#include "service/config/config.h"
#include "service/config/quote.h"

namespace service::config {
namespace {

// Sets environment variables for one test and removes them afterwards.
class EnvGuard {
 public:
  void Set(const std::string& name, const std::string& value) {
    names_.push_back(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() {
    for (const auto& n : names_) unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  EnvGuard env;
};

TEST(Conversions, IntegersWithBasePrefixesAndSign) {
  struct Case { std::string text; int64_t want; };
  for (const auto& c : std::vector<Case>{{"9000", 9000}, {"+12", 12}, {"-12", -12}, {"0x1F90", 8080},
                                         {"0X10", 16}, {"0o17", 15}, {"017", 15}, {"0b101", 5}, {"0", 0},
                                         {"08", 0}, {"09", 0}, {"0x", 0}, {"abc", 0}, {"", 0}, {"12a", 0},
                                         {" 12", 0}, {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", 0}, {"-9223372036854775808", INT64_MIN},
                                         {"8.0", 0}, {"8.00", 0}, {"-8.0", 0}, {"8.5", 0}, {"8.", 0},
                                         {"1e3", 0}, {"0x8.0", 0}}) {
    EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
    EXPECT_EQ(Setting::Text(c.text).AsInt(), c.want) << c.text;
  }
}

TEST(Conversions, BooleansAndListsAndTypedValues) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(Setting::Text(t).AsBool()) << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False", "yes", "on", "tRUE", "", " true"})
    EXPECT_FALSE(Setting::Text(f).AsBool()) << f;
  EXPECT_EQ(Setting::Text("  a:1 \t b:2\n c:3 ").AsList(), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(Setting::Text("").AsList(), std::vector<std::string>{});
  EXPECT_EQ(Setting::List({"x y", "z"}).AsList(), (std::vector<std::string>{"x y", "z"}));
  EXPECT_EQ(Setting::Int(9000).AsString(), "9000");
  EXPECT_EQ(Setting::Bool(true).AsString(), "true");
  EXPECT_EQ(Setting::Bool(true).AsInt(), 1);
  EXPECT_EQ(Setting::Float(2.9).AsInt(), 2);
  EXPECT_TRUE(Setting::Int(2).AsBool());
  EXPECT_EQ(Setting::Float(1.5).AsString(), "1.5");
}

TEST_F(StoreTest, EnvironmentOverFileOverDefaultOverZero) {
  SetDefault("log.level", "ERROR");
  SetDefault("service.port", int64_t{9000});
  SetDefault("service.enable", false);
  EXPECT_EQ(GetString("log.level"), "ERROR");
  SetFileValue("log.level", "info");
  EXPECT_EQ(GetString("LOG.Level"), "info");
  env.Set("LOG.LEVEL", "debug");
  EXPECT_EQ(GetString("log.level"), "debug");
  env.Set("LOG.LEVEL", "");  // empty counts as unset
  EXPECT_EQ(GetString("log.level"), "info");
  // The environment is read at every read, not once.
  env.Set("SERVICE.PORT", "0x10");
  EXPECT_EQ(GetInt("service.port"), 16);
  env.Set("SERVICE.PORT", "9001");
  EXPECT_EQ(GetInt("service.PORT"), 9001);
  // Unknown keys read as the zero value of their type.
  EXPECT_EQ(GetString("nope.key"), "");
  EXPECT_EQ(GetInt("nope.key"), 0);
  EXPECT_FALSE(GetBool("nope.key"));
  EXPECT_TRUE(GetStringList("nope.key").empty());
  EXPECT_FALSE(IsSet("nope.key"));
  EXPECT_TRUE(IsSet("service.enable"));
}

TEST_F(StoreTest, SetByOperatorMeansEnvironmentOrFileNotADefault) {
  SetDefault("mqtt.clientId", "random-default");
  EXPECT_TRUE(IsSet("mqtt.clientId"));
  EXPECT_FALSE(IsSetByOperator("mqtt.clientId"));
  env.Set("MQTT.CLIENTID", "from-env");
  EXPECT_TRUE(IsSetByOperator("mqtt.clientid"));
  env.Set("MQTT.CLIENTID", "");  // empty counts as unset
  EXPECT_FALSE(IsSetByOperator("mqtt.clientId"));
  SetFileValue("mqtt.clientId", "from-file");
  EXPECT_TRUE(IsSetByOperator("mqtt.clientId"));
  env.Set("MQTT", "x");  // a section variable hides the file's value too
  EXPECT_FALSE(IsSetByOperator("mqtt.clientId"));
}

TEST_F(StoreTest, SectionVariableHidesTheWholeSectionButNotItsOwnKeys) {
  SetDefault("service.port", int64_t{9000});
  SetDefault("service.enable", true);
  SetDefault("redis.host", "redis");
  env.Set("SERVICE", "anything");
  EXPECT_EQ(GetInt("service.port"), 0);
  EXPECT_FALSE(GetBool("service.enable"));
  EXPECT_FALSE(IsSet("service.port"));
  EXPECT_EQ(GetString("redis.host"), "redis");
  // A variable for the full key still wins.
  env.Set("SERVICE.PORT", "7000");
  EXPECT_EQ(GetInt("service.port"), 7000);
  env.Set("SERVICE", "");
  EXPECT_TRUE(GetBool("service.enable"));
}

TEST_F(StoreTest, FileValueAtASectionNameHidesTheDefaultsBelowIt) {
  SetDefault("redis.host", "redis");
  SetFileSettings({{"redis", Setting::Text("off")}});
  EXPECT_EQ(GetString("redis.host"), "");
  SetFileSettings({{"REDIS.Host", Setting::Text("cache")}});
  EXPECT_EQ(GetString("redis.host"), "cache");
}

TEST(Quote, EscapesLikeTheConfigurationMessagesExpect) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{{"config", "\"config\""},
                                         {"[/a b/etc]", "\"[/a b/etc]\""},
                                         {"a\"b\\c\n\t", "\"a\\\"b\\\\c\\n\\t\""},
                                         {"配置", "\"配置\""},
                                         {"\x01\x7f", "\"\\x01\\x7f\""},
                                         {"bad\xff", "\"bad\\xff\""}}) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace service::config
