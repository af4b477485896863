/*
 * Turns a Point into one line of InfluxDB line protocol, without the trailing newline, which the
 * writers add. LineProtocol appends measurement, tags, fields and time to one string, escaping
 * each name by the rules of its place.
 */
#include "service/db/influx/point.h"

#include <charconv>

namespace service::db::influx {
namespace {

void Escape(std::string& out, const std::string& s, std::string_view special) {
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

void Field(std::string& out, const FieldValue& v) {
  if (const auto* d = std::get_if<double>(&v)) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);  // shortest text that reads back the same
    out.append(buf, ec == std::errc() ? end : buf);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    // Without the "i" the server would read the number as a float.
    out += std::to_string(*i) + "i";
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    out += '"';
    Escape(out, *s, "\"\\");
    out += '"';
  } else {
    out += std::get<bool>(v) ? "true" : "false";
  }
}

}  // namespace

std::string LineProtocol(const Point& p) {
  std::string out;
  Escape(out, p.measurement, ", ");
  for (const auto& [k, v] : p.tags) {
    if (v.empty()) continue;  // an empty tag value is not allowed: the tag is left out
    out += ',';
    Escape(out, k, ",= ");
    out += '=';
    Escape(out, v, ",= ");
  }
  // A blank divides the tags from the first field; commas join the rest.
  char sep = ' ';
  for (const auto& [k, v] : p.fields) {
    out += sep;
    sep = ',';
    Escape(out, k, ",= ");
    out += '=';
    Field(out, v);
  }
  if (p.time_ns) out += ' ' + std::to_string(*p.time_ns);
  return out;
}

}  // namespace service::db::influx
