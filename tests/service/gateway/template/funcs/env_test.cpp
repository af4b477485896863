// What `env` and `expandenv` give a template: ordinary variables as they are;
// credentials and the service's own settings as empty; URL passwords masked.
#include <gtest/gtest.h>

#include <cstdlib>

#include "service/gateway/template/funcs/sprig.h"
#include "service/gateway/template/template.h"

namespace service::tmpl::funcs {
namespace {

std::string Render(const std::string& tmpl) {
  auto out = RenderHtml("gw", tmpl, SprigFuncs(), TValue());
  EXPECT_TRUE(out.ok()) << tmpl << ": " << out.error().text();
  return out.ok() ? *out : "";
}

TEST(TemplateEnv, CredentialsReadAsEmptyAndUrlPasswordsAsMasked) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      // Ordinary variables stay readable, URLs without a password whole.
      {"GW_SITE", "plant-7", "plant-7"},
      {"KEYBOARD_LAYOUT", "de", "de"},
      {"GW_KEYS_DIR", "/etc/keys", "/etc/keys"},
      {"GW_ENDPOINT", "https://h/in?site=7", "https://h/in?site=7"},
      {"https_proxy", "http://proxy:3128", "http://proxy:3128"},
      // Names of credentials, in any case.
      {"DB_PASSWORD", "pw1", ""},
      {"db_password", "pw2", ""},
      {"SMTP_PASSWD", "pw3", ""},
      {"Client_Secret", "pw4", ""},
      {"GITHUB_TOKEN", "pw5", ""},
      {"tokenfile", "pw6", ""},
      {"GOOGLE_APPLICATION_CREDENTIALS", "pw7", ""},
      {"SSH_PRIVATE_PATH", "pw8", ""},
      {"API_KEY", "pw9", ""},
      {"apikey", "pw10", ""},
      {"Key", "pw11", ""},
      // The service's own settings and sections.
      {"MQTT.PASSWORD", "pw12", ""},
      {"REDIS", "pw13", ""},
      {"traefik.appSecret", "pw14", ""},
      // URL passwords (the proxy variables), query and path kept.
      {"HTTP_PROXY", "http://op:pa55@proxy:3128", "http://op:xxxxx@proxy:3128"},
      {"ALL_PROXY", "socks5://u:p@h:1080/?x=1", "socks5://u:xxxxx@h:1080/?x=1"},
      {"GW_MIRRORS", "http://a:b@m1 http://m2", "http://a:xxxxx@m1 http://m2"},
  };
  for (const auto& c : cases) setenv(c.name, c.value, 1);
  for (const auto& c : cases) {
    EXPECT_EQ(Render(std::string("{{env \"") + c.name + "\"}}"), c.want) << c.name;
    // Names with a dot cannot be written in $NAME form.
    if (std::string_view(c.name).find('.') == std::string_view::npos) {
      EXPECT_EQ(Render(std::string("{{expandenv \"<$") + c.name + ">\"}}"), std::string("&lt;") + c.want + "&gt;")
          << c.name;
      EXPECT_EQ(Render(std::string("{{expandenv \"${") + c.name + "}\"}}"), c.want) << c.name;
    }
  }
  for (const auto& c : cases) unsetenv(c.name);
}

}  // namespace
}  // namespace service::tmpl::funcs
