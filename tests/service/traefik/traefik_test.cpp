/*
 * Checks that Init copies the traefik settings from the configuration into the namespace's
 * variables.
 */
#include "service/traefik/traefik.h"

#include <gtest/gtest.h>

#include "service/config/config.h"

namespace service::traefik {
namespace {

TEST(Traefik, InitReadsTheSixSettings) {
  config::Reset();
  config::SetDefault("traefik.port", int64_t{80});
  config::SetDefault("traefik.schema", std::string("http"));
  config::SetFileValue("traefik.host", "fd00::1");
  config::SetFileValue("traefik.enable", "true");
  config::SetFileValue("traefik.appkey", "k");
  // The upper-case key must reach the same setting, so key lookup ignores case.
  config::SetFileValue("TRAEFIK.APPSECRET", "s");
  Init();
  EXPECT_EQ(Host, "fd00::1");
  EXPECT_EQ(Port, 80);
  EXPECT_TRUE(Enable);
  EXPECT_EQ(Proto, "http");
  EXPECT_EQ(AppKey, "k");
  EXPECT_EQ(AppSecret, "s");
  // Clears the process-wide configuration for later tests.
  config::Reset();
}

}  // namespace
}  // namespace service::traefik
