/*
 * Turns decoded BSON into the project's JSON values by recursion. The Document overload hands each
 * member's value to the BsonValue overload, which switches on the type and calls back for nested
 * documents and arrays. Dates and binary data become text through the two helpers, and no state is
 * kept between calls.
 */
#include "service/db/mongo/value.h"

#include <chrono>
#include <cstdio>

namespace service::db::mongo {
namespace {

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts to uint8_t a byte of 0x80 or above could be sign-extended over its
    // neighbours' bits.
    uint32_t n = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 | static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over, padded to four characters: "M" (0x4D) becomes "TQ==".
  if (i < in.size()) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string FormatDate(DateTime d) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(d.millis)};
  // floor rounds to the earlier day, also before 1970, so the time of day is never negative: -1 ms
  // gives 1969-12-31 and 23:59:59.999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{t - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  // 250 ms is written as ".250" and trimmed to ".25". The trimming stops before the point because
  // ms is not zero.
  if (int ms = static_cast<int>(hms.subseconds().count()); ms != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", ms);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

Value ToValue(const BsonValue& v) {
  using T = BsonValue::Type;
  switch (v.type()) {
    case T::Null: return nullptr;
    case T::Bool: return v.as_bool();
    case T::Int32:
    case T::Int64:
    case T::Double: return v.number();
    case T::String: return v.as_string();
    case T::ObjectId: return v.as_object_id().Hex();
    case T::DateTime: return FormatDate(v.as_date_time());
    case T::Timestamp: return static_cast<double>(v.as_timestamp().seconds);
    case T::Binary: return Base64(v.as_binary().data);
    case T::Decimal128: return v.as_decimal128().text;
    case T::Regex: return "/" + v.as_regex().pattern + "/" + v.as_regex().options;
    case T::Document: return ToValue(v.as_document());
    case T::Array: {
      ValueList list;
      list.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) list.push_back(ToValue(e));
      return list;
    }
  }
  return nullptr;
}

Value ToValue(const Document& doc) {
  ValueMap map;
  for (const auto& m : doc) map.insert_or_assign(m.name, ToValue(m.value));
  return map;
}

}  // namespace service::db::mongo
