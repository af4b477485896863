/*
 * Builds the words of common commands and runs them through the virtual Do, so the same code
 * serves a single-node pool and a cluster. Errors from Do are passed on unchanged.
 */
#include "service/db/redis/commands.h"

namespace service::db::redis {
namespace {

Error Unexpected(const Reply& r, std::string_view command) {
  return Error("redis: unexpected reply type " + std::to_string(static_cast<int>(r.type())) + " to " +
               std::string(command));
}

// Takes the outcome of Do directly; a nil or text reply becomes an error, never a count of 0.
Result<int64_t> IntegerOf(Result<Reply> r, std::string_view command) {
  if (!r) return r.error();
  if (r->type() != Reply::Type::Integer) return Unexpected(*r, command);
  return r->integer();
}

}  // namespace

Result<std::string> Commands::Get(std::string_view key) {
  auto r = Do({"GET", std::string(key)});
  if (!r) return r.error();
  // Must come before the type check, or a missing key would be reported as an unexpected type and
  // IsNil would not recognise it.
  if (r->is_nil()) return Error(std::string(kNil));
  if (r->type() != Reply::Type::String) return Unexpected(*r, "GET");
  return std::move(*r).str();
}

Error Commands::Set(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) {
  std::vector<std::string> args{"SET", std::string(key), std::string(value)};
  // PX counts milliseconds, so 60 seconds is sent as "PX 60000".
  if (ttl.count() > 0) {
    args.emplace_back("PX");
    args.push_back(std::to_string(ttl.count()));
  }
  auto r = Do(std::move(args));
  return r ? Error() : r.error();
}

Result<int64_t> Commands::Del(std::vector<std::string> keys) {
  keys.insert(keys.begin(), "DEL");
  return IntegerOf(Do(std::move(keys)), "DEL");
}

Result<int64_t> Commands::Publish(std::string_view channel, std::string_view message) {
  return IntegerOf(Do({"PUBLISH", std::string(channel), std::string(message)}), "PUBLISH");
}

Error Commands::Ping() {
  auto r = Do({"PING"});
  return r ? Error() : r.error();
}

}  // namespace service::db::redis
