#pragma once
// A platform client pointed at a stand-in platform on loopback, in either
// mode: API-gateway mode reaches the stand-in at the configured host, direct
// mode through the services' in-network names redirected to the stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "service/api/v2/client.h"
#include "service/api/v2/stand_in_platform.h"
#include "service/traefik/traefik.h"

namespace service::api::v2::testing {

// The reply "expires" figure of a token lifetime in seconds.
constexpr int64_t ExpiresFor(int64_t seconds) { return seconds * 10'000'000'000; }

inline CannedReply TokenReply(std::string token, int64_t expires) {
  return {200, "application/json",
          R"({"token":")" + token + R"(","expires":)" + std::to_string(expires) + "}"};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
    traefik::Proto = "http";
    traefik::AppKey = "key-1";
    traefik::AppSecret = "s3cret/+&x";
  }

  // API-gateway mode; host and port as configured, connections redirected to
  // the stand-in unless the host is the stand-in's own loopback address.
  std::shared_ptr<Client> GatewayClient(std::string host = "127.0.0.1", int64_t port = 0) {
    traefik::Enable = true;
    traefik::Host = host;
    traefik::Port = port == 0 ? platform_.port() : port;
    CurlOptions options;
    if (host != "127.0.0.1") {
      options.connect_to.push_back(JoinHostPort(host, traefik::Port) +
                                   ":127.0.0.1:" + std::to_string(platform_.port()));
    }
    return NewClient(NewCurlTransport(options));
  }

  std::shared_ptr<Client> DirectClient() {
    traefik::Enable = false;
    traefik::Host = "api-gateway";
    traefik::Port = 80;
    CurlOptions options;
    for (Service s :
         {Service::Core, Service::Driver, Service::Event, Service::Warning, Service::Gateway}) {
      options.connect_to.push_back(std::string(DirectHost(s)) +
                                   ":127.0.0.1:" + std::to_string(platform_.port()));
    }
    return NewClient(NewCurlTransport(options));
  }

  // Answers token exchanges with the token and everything else with reply.
  void Serve(CannedReply reply, std::string token = "tk-1", int64_t expires = ExpiresFor(3600)) {
    platform_.SetResponder([=](const SeenRequest& r) {
      return r.IsTokenExchange() ? TokenReply(token, expires) : reply;
    });
  }

  StandInPlatform platform_;
};

}  // namespace service::api::v2::testing
