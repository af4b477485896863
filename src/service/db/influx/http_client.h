#pragma once
// The InfluxDB 1.x HTTP client. Making it only checks the address; each call
// is one request on a fresh connection, closed afterwards.
//
//   auto client = HttpClient::New("http://influx:8086", "admin", password);
//   if (!client) fail(client.error());
//   (*client)->Write("tsdb", {Point{"cpu", {{"host", "a"}}, {{"value", 0.5}}, {}}});
//   auto result = (*client)->Query("tsdb", "SELECT * FROM cpu");   // the reply's JSON
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/base/error.h"
#include "service/base/value.h"
#include "service/db/influx/point.h"

namespace service::db::influx {

class HttpClient {
 public:
  // Fails on an address that does not parse or whose scheme is neither
  // http nor https; sends nothing.
  static Result<std::shared_ptr<HttpClient>> New(const std::string& address, std::string username,
                                                 std::string password);

  // GET /ping; the server's version header.
  Result<std::string> Ping();
  // POST /write: the points in line protocol, nanosecond times.
  Error Write(const std::string& db, const std::vector<Point>& points);
  // GET /query: the decoded reply; a statement's error comes back as an Error.
  Result<Value> Query(const std::string& db, const std::string& query);
  // Nothing stays open between calls, so nothing can fail.
  Error Close() { return {}; }

  const std::string& address() const { return address_; }

 private:
  HttpClient(std::string address, std::string username, std::string password)
      : address_(std::move(address)), username_(std::move(username)), password_(std::move(password)) {}

  const std::string address_;
  const std::string username_;
  const std::string password_;
  const std::chrono::seconds timeout_{30};
};

// Checks "scheme://host:port[/path]": scheme http or https, a host of
// letters, digits, "-._~%" or a bracketed IPv6 literal, a decimal port.
Error CheckAddress(const std::string& address);

}  // namespace service::db::influx
