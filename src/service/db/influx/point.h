#pragma once
// An InfluxDB point and its line-protocol text, with the protocol's escapes
// (measurement: comma and blank; tag keys, tag values and field keys: comma,
// equals sign and blank; text fields: double quote and backslash).
//
//   Point p{"cpu", {{"host", "a b"}}, {{"value", 0.5}, {"count", int64_t{3}}}, 1700000000000000000};
//   LineProtocol(p) == R"(cpu,host=a\ b value=0.5,count=3i 1700000000000000000)"
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace service::db::influx {

using FieldValue = std::variant<double, int64_t, std::string, bool>;

struct Point {
  std::string measurement;
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<std::pair<std::string, FieldValue>> fields;
  // Nanoseconds since the epoch; absent: the server's time of arrival.
  std::optional<int64_t> time_ns;
};

std::string LineProtocol(const Point& p);

}  // namespace service::db::influx
