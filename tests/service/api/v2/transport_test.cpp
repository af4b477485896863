// The libcurl transport's own rules: schemes, proxies from the environment.
#include "service/api/v2/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "service/api/v2/stand_in_platform.h"

namespace service::api::v2::testing {
namespace {

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearProxies(); }
  void TearDown() override { ClearProxies(); }
  static void ClearProxies() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
  }
  StandInPlatform proxy_;  // plays the proxy: it records what reaches it
};

TEST_F(TransportTest, OnlyHttpAndHttpsAreSpoken) {
  auto transport = NewCurlTransport();
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    auto got = transport->Send({.method = "GET", .url = url});
    EXPECT_FALSE(got.ok()) << url;
  }
  auto got = transport->Send(
      {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(proxy_.port()) + "/x"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->content_type, "application/json");
}

TEST_F(TransportTest, PathGoesOutAsGivenAndPasswordsStayOutOfErrors) {
  auto transport = NewCurlTransport();
  const std::string base = "http://127.0.0.1:" + std::to_string(proxy_.port());
  for (const char* path : {"/core/node/..", "/core/node/./x", "/core/../core/"}) {
    proxy_.Clear();
    auto got = transport->Send({.method = "DELETE", .url = base + path});
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(proxy_.Requests().size(), 1u);
    EXPECT_EQ(proxy_.Requests()[0].target, path);
  }
  auto refused = transport->Send({.method = "GET", .url = "http://bob:s3cret@127.0.0.1:1/x"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().rfind("GET \"http://bob:xxxxx@127.0.0.1:1/x\": ", 0), 0u)
      << refused.error().text();
}

TEST_F(TransportTest, ProxiesComeFromTheEnvironmentInEitherCase) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_.port());
  auto transport = NewCurlTransport();
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(name);
    ClearProxies();
    proxy_.Clear();
    setenv(name, proxy.c_str(), 1);
    auto got = transport->Send({.method = "GET", .url = "http://core-service.invalid:9000/core/x"});
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(proxy_.Requests().size(), 1u);
    EXPECT_EQ(proxy_.Requests()[0].target, "http://core-service.invalid:9000/core/x");
  }

  // Excluded by NO_PROXY: straight to a name that does not resolve.
  proxy_.Clear();
  setenv("NO_PROXY", "core-service.invalid", 1);
  auto got = transport->Send({.method = "GET", .url = "http://core-service.invalid:9000/core/x"});
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(proxy_.Requests().empty());
}

}  // namespace
}  // namespace service::api::v2::testing
