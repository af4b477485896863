#include "service/config/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "service/config/config.h"
#include "service/config/defaults.h"

namespace service::config {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(Keys, EveryKeyWithADefaultIsInTheTable) {
  Reset();
  ASSERT_FALSE(SetKeyTableDefaults());
  for (const std::string& key : DefaultKeys()) {
    EXPECT_TRUE(std::any_of(Keys().begin(), Keys().end(), [&](std::string_view k) { return Lower(k) == key; }))
        << key;
  }
}

TEST(Keys, NamesSettingKnowsKeysAndSectionsInAnyCase) {
  Reset();
  SetDefault("extra.limit", 5);  // a setting added later, known by its default
  struct Row {
    const char* name;
    bool setting;
  } rows[] = {
      {"TRAEFIK.APPSECRET", true}, {"traefik.appSecret", true}, {"MQTT.PASSWORD", true}, {"MQTT", true},
      {"redis", true},             {"EXTRA.LIMIT", true},       {"EXTRA", true},         {"HOME", false},
      {"MQTT.", false},            {"MQTT_PASSWORD", false},    {"", false},             {"SITE", false},
  };
  for (const Row& r : rows) EXPECT_EQ(NamesSetting(r.name), r.setting) << r.name;
  Reset();
}

}  // namespace
}  // namespace service::config
