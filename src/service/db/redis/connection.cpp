#include "service/db/redis/connection.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <cstring>

#include "service/base/host_port.h"

namespace service::db::redis {
namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

Reply Convert(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING: return Reply::String(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS: return Reply::Status(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR: return Reply::ErrorReply(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER: return Reply::Integer(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) elements.push_back(Convert(r->element[i]));
      return Reply::Array(std::move(elements));
    }
    default: return Reply();
  }
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Dial(const DialOptions& o) {
  const std::string address = JoinHostPort(o.host, o.port);
  redisContext* c = o.dial_timeout.count() > 0
                        ? redisConnectWithTimeout(o.host.c_str(), o.port, ToTimeval(o.dial_timeout))
                        : redisConnect(o.host.c_str(), o.port);
  if (c == nullptr) return Error("dial tcp " + address + ": out of memory");
  std::unique_ptr<Connection> conn(new Connection(c, address));
  if (c->err != 0) return Error("dial tcp " + address + ": " + c->errstr);
  if (o.io_timeout.count() > 0 && redisSetTimeout(c, ToTimeval(o.io_timeout)) != REDIS_OK) {
    return Error("dial tcp " + address + ": cannot set time-outs");
  }
  redisEnableKeepAlive(c);

  auto check = [](const Result<Reply>& r) -> Error {
    if (!r.ok()) return r.error();
    if (r->is_error()) return Error(r->str());
    return {};
  };
  if (!o.password.empty()) {
    auto r = o.username.empty() ? conn->Command({"AUTH", o.password})
                                : conn->Command({"AUTH", o.username, o.password});
    if (auto err = check(r)) return err;
  }
  if (o.db > 0) {
    if (auto err = check(conn->Command({"SELECT", std::to_string(o.db)}))) return err;
  }
  return conn;
}

Connection::~Connection() { redisFree(ctx_); }

bool Connection::broken() const { return ctx_->err != 0; }

bool Connection::Stale() const {
  if (broken()) return true;
  pollfd p{ctx_->fd, POLLIN, 0};
  // Nothing is owed to an idle connection: readable means closed (or junk).
  return ::poll(&p, 1, 0) != 0;
}

Error Connection::IoError() const {
  std::string text = ctx_->errstr;
  // hiredis reports an expired socket time-out as EAGAIN's text.
  if (text == std::strerror(EAGAIN)) text = "i/o timeout";
  return Error("redis " + address_ + ": " + text);
}

void Connection::Append(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data());
}

Result<Reply> Connection::ReadReply() {
  void* raw = nullptr;
  if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
    if (ctx_->err == 0) ctx_->err = REDIS_ERR_OTHER;  // never reuse after a failed read
    return IoError();
  }
  auto* r = static_cast<redisReply*>(raw);
  Reply out = Convert(r);
  freeReplyObject(r);
  return out;
}

Result<Reply> Connection::Command(const std::vector<std::string>& args) {
  if (broken()) return IoError();
  if (args.empty()) return Error("redis: empty command");
  Append(args);
  return ReadReply();
}

Result<Reply> Connection::Asking(const std::vector<std::string>& args) {
  if (broken()) return IoError();
  if (args.empty()) return Error("redis: empty command");
  Append({"ASKING"});
  Append(args);
  auto asking = ReadReply();
  if (!asking) return asking;
  if (asking->is_error()) {
    // The command's reply still has to be read to keep the stream in step.
    auto ignored = ReadReply();
    if (!ignored) return ignored;
    return asking;
  }
  return ReadReply();
}

}  // namespace service::db::redis
