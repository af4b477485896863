/*
 * Converts the one-member reply record to and from JSON; EncodeMessage is AppendMessage on a fresh
 * string.
 */
#include "model/common/message.h"

#include "service/json/decode.h"
#include "service/json/json.h"

namespace model {
namespace {
constexpr std::string_view kMessageKeys[] = {"message"};
}  // namespace

void AppendMessage(std::string& out, const Message& m) {
  out += "{\"message\":";
  service::json::AppendString(out, m.Message);
  out += '}';
}

std::string EncodeMessage(const Message& m) {
  std::string out;
  AppendMessage(out, m);
  return out;
}

service::Result<Message> DecodeMessage(std::string_view json) {
  return service::json::Decode<Message>(
      json, "Message", [](service::json::Reader& r, service::json::JsonValue v, Message& out) {
        // The field index is ignored because kMessageKeys has a single entry; a second key would
        // need a choice by index here.
        return r.Object(v, "Message", kMessageKeys,
                        [&](int, service::json::JsonValue fv) { return r.String(fv, out.Message); });
      });
}

}  // namespace model
