/*
 * Gives broker tests their connection data, names that do not collide, and a view of the broker
 * that does not pass through the client under test. A test begins with a REQUIRE macro or one of
 * the broker functions, which read the environment. Since brokers act asynchronously, checks are
 * normally wrapped in Eventually. The management helpers support this by turning failures into an
 * empty value or status 0, so that a poll just tries again.
 */
#pragma once
// Broker addresses exported by scripts/servers.sh, and a small client of the
// RabbitMQ management API for checking what the broker holds. Tests that need
// a broker skip when its variables are absent.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "service/base/error.h"
#include "service/base/value.h"
#include "service/json/json.h"

namespace testenv {

// A variable that is set but empty counts as absent.
inline std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

struct Mqtt {
  std::string host;
  int port = 0;
};
inline std::optional<Mqtt> MqttBroker() {
  auto host = Env("TEST_MQTT_HOST");
  auto port = Env("TEST_MQTT_PORT");
  if (!host || !port) return std::nullopt;
  // atoi gives 0 for text that is not a number, so a malformed port shows up only when the
  // connection is tried.
  return Mqtt{*host, std::atoi(port->c_str())};
}

struct Rabbit {
  std::string host;
  int port = 0;
  int api_port = 0;
  std::string user;
  std::string pass;
  std::string vhost;  // a second virtual host the user may use
};
// All five connection variables must be present; only the second virtual host has a fallback.
inline std::optional<Rabbit> RabbitBroker() {
  auto host = Env("TEST_RABBIT_HOST");
  auto port = Env("TEST_RABBIT_PORT");
  auto api = Env("TEST_RABBIT_API_PORT");
  auto user = Env("TEST_RABBIT_USER");
  auto pass = Env("TEST_RABBIT_PASS");
  if (!host || !port || !api || !user || !pass) return std::nullopt;
  return Rabbit{*host, std::atoi(port->c_str()), std::atoi(api->c_str()), *user, *pass,
                Env("TEST_RABBIT_VHOST").value_or("iot")};
}

// Expands to several statements and, through GTEST_SKIP, to a return, so it belongs at the top
// level of a test body. var refers into the optional declared beside it.
#define REQUIRE_MQTT(var)                                                            \
  auto var##_opt = testenv::MqttBroker();                                            \
  if (!var##_opt) GTEST_SKIP() << "no MQTT broker (run through scripts/servers.sh)"; \
  const testenv::Mqtt& var = *var##_opt

#define REQUIRE_RABBIT(var)                                                              \
  auto var##_opt = testenv::RabbitBroker();                                              \
  if (!var##_opt) GTEST_SKIP() << "no RabbitMQ broker (run through scripts/servers.sh)"; \
  const testenv::Rabbit& var = *var##_opt

// A name no other test run uses, so tests can share one broker.
inline std::string Unique(const std::string& prefix) {
  // Seeded once per process and shared by all callers; the suffix is a number below 1000000000.
  static std::mt19937_64 gen(std::random_device{}());
  return prefix + std::to_string(gen() % 1000000000ULL);
}

// Calls check until it holds or the deadline passes; true when it held.
inline bool Eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  // The steady clock keeps the deadline independent of changes to the system time. check runs
  // before the time is compared, so it is called at least once, even with a deadline of zero.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct HttpReply {
  long status = 0;
  std::string body;
};

// Write callback for libcurl, which may call it several times per reply with data that is not
// null-terminated. Returning anything but the full byte count would make libcurl abort the
// transfer.
inline size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request to the management API of the test broker.
inline HttpReply Management(const Rabbit& r, const std::string& method, const std::string& path,
                            const std::string& body = "") {
  HttpReply reply;
  CURL* c = curl_easy_init();
  // path goes into the URL as it is, so callers must escape it themselves, for example %2F for the
  // virtual host "/".
  const std::string url = "http://127.0.0.1:" + std::to_string(r.api_port) + "/api" + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(c, CURLOPT_USERNAME, r.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, r.pass.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // CUSTOMREQUEST changes only the method name; POSTFIELDS is what makes libcurl send a body, so
  // POST and PUT set it even when it is empty. libcurl does not copy the text, so body has to stay
  // alive until the transfer is done.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  }
  // status stays 0 when the transfer itself failed, which no HTTP reply can produce.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  // The header list is used during the transfer, so it is freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return reply;
}

inline service::Value ManagementJson(const Rabbit& r, const std::string& path) {
  auto reply = Management(r, "GET", path);
  // Both a status other than 200 and a body that does not parse give an empty value, so the caller
  // cannot tell them apart.
  if (reply.status != 200) return {};
  auto v = service::json::Parse(reply.body);
  return v ? *v : service::Value();
}

// Accepts the result of find directly: a missing field or one of another type becomes an empty
// string, so a comparison fails instead of crashing.
inline std::string Str(const service::Value* v) {
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

}  // namespace testenv
