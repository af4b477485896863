#include "service/db/redis/connection.h"

// sds.h declares no C linkage of its own and hiredis.h includes it outside
// one, so it comes first.
extern "C" {
#include <hiredis/sds.h>
}
#include <hiredis/hiredis.h>
#include <poll.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "service/base/host_port.h"
#include "service/base/prefault.h"

namespace service::db::redis {
namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

constexpr size_t kLargeBulk = 1 << 20;

}  // namespace

// The reader's reply objects are Replies built in place: a bulk string is
// copied once, from the read buffer into its Reply, and nothing is converted
// afterwards. An element lives in its array's vector and is appended when it
// arrives: the count in an array's header is a promise, not a size, so the
// vector is pre-sized only for the elements the buffered text can hold. The
// reader frees only the outermost reply. Null tells the reader it ran out of
// memory (no exception may cross it).
struct ReplyBuilder {
  template <class Make>
  static void* Guarded(Make&& make) noexcept {
    try {
      return make();
    } catch (...) {
      return nullptr;
    }
  }
  static void* Place(const redisReadTask* task, Reply&& r) {
    if (task->parent != nullptr) {
      auto& elements = static_cast<Reply*>(task->parent->obj)->elements_;
      // The reader fills an array in order; anything else is a fault.
      if (task->idx < 0 || static_cast<size_t>(task->idx) != elements.size()) return nullptr;
      // Earlier siblings may move when the vector grows; the reader holds
      // pointers only to the array being filled and its unfinished ancestors.
      return &elements.emplace_back(std::move(r));
    }
    return new (std::nothrow) Reply(std::move(r));
  }
  static void* String(const redisReadTask* task, char* str, size_t len) {
    return Guarded([&] {
      std::string text;
      if (len > kLargeBulk) {
        text.reserve(len);
        Prefault(text.data(), len);
      }
      text.assign(str, len);
      switch (task->type) {
        case REDIS_REPLY_ERROR: return Place(task, Reply::ErrorReply(std::move(text)));
        case REDIS_REPLY_STATUS: return Place(task, Reply::Status(std::move(text)));
        default: return Place(task, Reply::String(std::move(text)));
      }
    });
  }
  static void* Array(const redisReadTask* task, int n) {
    return Guarded([&] {
      Reply r;
      r.type_ = Reply::Type::Array;
      // The shortest element ("+\r\n") takes three bytes.
      size_t room = 0;
      if (const auto* reader = static_cast<const redisReader*>(task->privdata)) room = (reader->len - reader->pos) / 3;
      r.elements_.reserve(std::min(n > 0 ? static_cast<size_t>(n) : 0, room));
      return Place(task, std::move(r));
    });
  }
  static void* Integer(const redisReadTask* task, long long i) {
    return Guarded([&] { return Place(task, Reply::Integer(i)); });
  }
  static void* Nil(const redisReadTask* task) {
    return Guarded([&] { return Place(task, Reply()); });
  }
  static void Free(void* reply) { delete static_cast<Reply*>(reply); }
};

namespace {

redisReplyObjectFunctions kReplyFunctions = {ReplyBuilder::String, ReplyBuilder::Array, ReplyBuilder::Integer,
                                             ReplyBuilder::Nil, ReplyBuilder::Free};

// The reader grows its buffer by at most 1 MiB at a time, copying what it
// holds each time: a bulk reply of tens of MB costs gigabytes of copying.
// When the buffered text starts a bulk string longer than this, the buffer is
// doubled with what has arrived instead, so the copying stays linear. The
// length in the header is not trusted for an allocation: a peer that promises
// 500 MB and stalls costs what it sent, not what it promised.
constexpr long long kPresizeAbove = kLargeBulk;
// Redis keeps no single value longer than 512 MB (its proto-max-bulk-len);
// a longer one is read without help, as the reader takes it.
constexpr long long kPresizeAtMost = 512LL << 20;

// Where the length of a bulk reply starts when the reader is at one at the top
// level, before or after it took the type byte; null otherwise.
const char* TopLevelBulkLength(const redisReader* r) {
  if (r->len <= r->pos) return nullptr;
  const char* at = r->buf + r->pos;
  if (r->ridx == -1 || (r->ridx == 0 && r->rstack[0].type < 0)) return *at == '$' ? at + 1 : nullptr;
  if (r->ridx == 0 && r->rstack[0].type == REDIS_REPLY_STRING) return at;
  return nullptr;
}

void PresizeForBulk(redisReader* r) {
  if (r->pos > (1u << 20)) return;
  const char* begin = TopLevelBulkLength(r);
  if (begin == nullptr) return;
  const char* end = r->buf + r->len;
  const char* eol = static_cast<const char*>(std::memchr(begin, '\r', static_cast<size_t>(end - begin)));
  if (eol == nullptr || eol == begin || eol - begin > 19) return;
  long long n = 0;
  for (const char* p = begin; p < eol; ++p) {
    if (*p < '0' || *p > '9') return;
    n = n * 10 + (*p - '0');
  }
  if (n <= kPresizeAbove || n > kPresizeAtMost) return;
  const size_t total = static_cast<size_t>(eol - (r->buf + r->pos)) + 2 + static_cast<size_t>(n) + 2;
  const size_t buffered = r->len - r->pos;
  if (total <= buffered) return;
  const size_t want = std::min(total, 2 * buffered);
  if (r->pos + want <= r->len + sdsavail(r->buf)) return;  // room enough for now
  // Drop what was consumed already so the room covers this reply only.
  if (r->pos > 0) {
    sdsrange(r->buf, static_cast<int>(r->pos), -1);
    r->pos = 0;
    r->len = sdslen(r->buf);
  }
  if (sds grown = sdsMakeRoomFor(r->buf, want - buffered)) {
    r->buf = grown;
    Prefault(r->buf + r->len, want - buffered);
  }
}

// Frees a large read buffer left empty by the last reply instead of keeping
// it with the idle connection.
void ShrinkIfEmpty(redisReader* r) {
  if (r->pos < r->len || r->maxbuf == 0 || sdsavail(r->buf) <= r->maxbuf) return;
  if (sds fresh = sdsempty()) {
    sdsfree(r->buf);
    r->buf = fresh;
    r->pos = r->len = 0;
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
  conn->io_timeout_ = o.io_timeout;
  conn->read_timeout_set_ = o.io_timeout;
  redisEnableKeepAlive(c);
  c->reader->fn = &kReplyFunctions;
  // The builder sizes arrays by what the reader holds.
  c->reader->privdata = c->reader;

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

Error Connection::TimedOut() {
  ctx_->err = REDIS_ERR_IO;  // never reuse: the rest of the reply may still come
  return Error("redis " + address_ + ": i/o timeout");
}

bool Connection::WaitAtMost(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return false;
  const auto left = std::chrono::ceil<milliseconds>(deadline - now);
  // The socket's time-out is set again only when it is too short, or longer
  // than what is left by a twentieth of the time-out: a reply that comes at
  // once costs no extra system call, and the deadline is missed by that
  // much at most.
  if (read_timeout_set_ >= left && read_timeout_set_ <= left + io_timeout_ / 20) return true;
  const timeval tv = ToTimeval(left);
  if (::setsockopt(ctx_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) read_timeout_set_ = left;
  return true;
}

Result<Reply> Connection::ReadReply() {
  // redisGetReply, with the read buffer grown ahead for a large bulk reply,
  // and the read time-out bounding the whole reply rather than each read: a
  // peer that trickles a reply byte by byte runs out of time all the same.
  auto fail = [this] {
    if (ctx_->err == 0) ctx_->err = REDIS_ERR_OTHER;  // never reuse after a failed read
    return IoError();
  };
  void* raw = nullptr;
  if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) return fail();
  if (raw == nullptr) {
    for (int done = 0; !done;) {
      if (redisBufferWrite(ctx_, &done) != REDIS_OK) return fail();
    }
    const bool timed = io_timeout_.count() > 0;
    const auto start = std::chrono::steady_clock::now();
    std::size_t received = 0;
    do {
      // The reply must come whole within the time-out plus a microsecond for
      // every byte that has arrived (1 MB/s): a large value on a slow link
      // still gets through, a trickle does not hold the caller.
      const auto deadline = start + io_timeout_ + std::chrono::microseconds(received);
      if (timed && !WaitAtMost(deadline)) return TimedOut();
      const std::size_t before = ctx_->reader->len;
      if (redisBufferRead(ctx_) != REDIS_OK) return fail();
      if (ctx_->reader->len > before) received += ctx_->reader->len - before;
      PresizeForBulk(ctx_->reader);
      if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) return fail();
    } while (raw == nullptr);
  }
  std::unique_ptr<Reply> r(static_cast<Reply*>(raw));
  ShrinkIfEmpty(ctx_->reader);
  return std::move(*r);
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
