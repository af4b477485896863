/*
 * Runs MongoDB commands through libmongoc's connection pool. MongoClient holds the pool in a
 * shared PoolState; each operation copies that pointer, Acquire takes one connection as a lease,
 * and the lease pushes it back when it ends, so Disconnect does not pull the pool from under a
 * running operation. A MongoCursor keeps its lease until it is exhausted, fails or is destroyed.
 * Credentials are collected before the driver sees the connection string and are replaced in its
 * log lines.
 */
#include "service/db/mongo/client.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <thread>

#include "service/db/mongo/codec.h"
#include "service/logger/logger.h"

namespace service::db::mongo {

// Owned jointly by the client and its leases; the last one to let go destroys the pool. An early
// return in New frees whatever was already made.
struct PoolState {
  mongoc_uri_t* uri = nullptr;
  mongoc_client_pool_t* pool = nullptr;
  ~PoolState() {
    if (pool) mongoc_client_pool_destroy(pool);  // ends the sessions, closes the connections
    if (uri) mongoc_uri_destroy(uri);
  }
};

// One pooled connection, pushed back when the lease ends.
struct PooledClient {
  std::shared_ptr<PoolState> state;
  mongoc_client_t* client = nullptr;
  // The body runs before state is released, so the pool still exists when the connection goes back
  // to it.
  ~PooledClient() {
    if (client) mongoc_client_pool_push(state->pool, client);
  }
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kNoDeadline = Clock::time_point::max();

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // For "%40", 4 << 4 | 0 is 0x40, an "@". A percent sign without two hex digits after it stays
    // as it is.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) << 4 | hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The credentials of a connection string: the user info as written, and the
// password as written and decoded.
std::vector<std::string> Secrets(const std::string& uri) {
  auto scheme = uri.find("://");
  auto at = uri.rfind('@');
  if (scheme == std::string::npos || at == std::string::npos || at < scheme) return {};
  const std::string userinfo = uri.substr(scheme + 3, at - scheme - 3);
  std::vector<std::string> secrets{userinfo};
  auto colon = userinfo.find(':');
  if (colon != std::string::npos && colon + 1 < userinfo.size()) {
    secrets.push_back(userinfo.substr(colon + 1));
    secrets.push_back(PercentDecode(userinfo.substr(colon + 1)));
  }
  return secrets;
}

std::string ScrubWith(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t pos; (pos = text.find(s)) != std::string::npos;) text.replace(pos, s.size(), "xxxxx");
  }
  return text;
}

// Every password given to a client so far: the driver's log lines are
// scrubbed of them too.
std::mutex secrets_mu;
// Hold secrets_mu while using the list. It is never freed, so driver messages during process exit
// still find it.
std::vector<std::string>& KnownSecrets() {
  static auto* all = new std::vector<std::string>();
  return *all;
}

// The driver's error texts must never carry the password of the string.
std::string Scrub(std::string text, const std::string& uri) { return ScrubWith(std::move(text), Secrets(uri)); }

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own messages go to the process logger at debug level.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
          // Lower levels are more severe, so errors, criticals and warnings pass and the rest is
          // dropped.
          if (level > MONGOC_LOG_LEVEL_WARNING) return;
          std::string line = std::string("mongoc ") + domain + ": " + message;
          {
            std::lock_guard lock(secrets_mu);
            line = ScrubWith(std::move(line), KnownSecrets());
          }
          logger::Debug(line);
        },
        nullptr);
  });
}

Error DeadlineError() { return Error("context deadline exceeded"); }

}  // namespace

// ---- MongoClient

Result<std::shared_ptr<MongoClient>> MongoClient::New(const std::string& uri, const PoolOptions& options) {
  InitDriver();
  {
    std::lock_guard lock(secrets_mu);
    // Recorded before the string is parsed, since parsing can already log warnings. Duplicates are
    // skipped, so clients made again with the same string do not lengthen the list.
    for (auto& secret : Secrets(uri)) {
      auto& known = KnownSecrets();
      if (std::find(known.begin(), known.end(), secret) == known.end()) known.push_back(std::move(secret));
    }
  }
  bson_error_t error;
  auto state = std::make_shared<PoolState>();
  state->uri = mongoc_uri_new_with_error(uri.c_str(), &error);
  if (state->uri == nullptr) return Error(Scrub(error.message, uri));
  // The options must be set before the pool is made, because it takes its own copy of the URI. A
  // maximum of 0 or less leaves the value in the string, or the driver's default.
  if (options.max_pool_size > 0) mongoc_uri_set_option_as_int32(state->uri, MONGOC_URI_MAXPOOLSIZE, options.max_pool_size);
  mongoc_uri_set_option_as_int32(state->uri, MONGOC_URI_HEARTBEATFREQUENCYMS,
                                 static_cast<int32_t>(options.heartbeat.count()));
  mongoc_uri_set_option_as_int32(state->uri, MONGOC_URI_MAXIDLETIMEMS, static_cast<int32_t>(options.max_idle.count()));
  state->pool = mongoc_client_pool_new_with_error(state->uri, &error);
  if (state->pool == nullptr) return Error(Scrub(error.message, uri));
  // Must precede the first pop. Version 2 puts server codes into error.code, which Drop relies on.
  mongoc_client_pool_set_error_api(state->pool, MONGOC_ERROR_API_VERSION_2);
  std::shared_ptr<MongoClient> client(new MongoClient());
  client->state_ = std::move(state);
  return client;
}

MongoClient::~MongoClient() = default;

// Copies the pointer under the lock; the copy keeps the pool alive through a Disconnect and is
// null once disconnected.
std::shared_ptr<PoolState> MongoClient::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

namespace {

// A pooled connection, waiting for one until the deadline.
Result<std::unique_ptr<PooledClient>> Acquire(std::shared_ptr<PoolState> state, Clock::time_point deadline) {
  if (!state) return Error("mongo: client is disconnected");
  auto lease = std::make_unique<PooledClient>();
  lease->state = std::move(state);
  if (deadline == kNoDeadline) {
    lease->client = mongoc_client_pool_pop(lease->state->pool);
  } else {
    auto pause = std::chrono::microseconds(100);
    // The driver's blocking pop takes no deadline, so this polls, pausing 100, 200, 400
    // microseconds and so on up to 10 ms. The pop comes before the time check, so a free
    // connection is taken even when the deadline is already past.
    while ((lease->client = mongoc_client_pool_try_pop(lease->state->pool)) == nullptr) {
      if (Clock::now() >= deadline) return DeadlineError();
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
  }
  if (lease->client == nullptr) return Error("mongo: no pooled connection");
  return lease;
}

}  // namespace

// Takes a connection and gives it straight back, sending no command of its own; Ping is the call
// that asks the server.
Error MongoClient::Connect(std::chrono::milliseconds limit) {
  auto lease = Acquire(State(), Clock::now() + limit);
  return lease ? Error() : lease.error();
}

Error MongoClient::Ping() {
  auto lease = Acquire(State(), kNoDeadline);
  if (!lease) return lease.error();
  bson_t cmd;
  bson_init(&cmd);
  BSON_APPEND_INT32(&cmd, "ping", 1);
  mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  bson_error_t error;
  const bool ok = mongoc_client_command_simple((*lease)->client, "admin", &cmd, primary, nullptr, &error);
  mongoc_read_prefs_destroy(primary);
  bson_destroy(&cmd);
  return ok ? Error() : Error(error.message);
}

std::shared_ptr<MongoDatabase> MongoClient::Database(std::string name) {
  return std::make_shared<MongoDatabase>(shared_from_this(), std::move(name));
}

Error MongoClient::Disconnect() {
  std::shared_ptr<PoolState> state;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the pool is destroyed outside the lock, when the local pointer goes. A
    // second call finds null and does nothing.
    state.swap(state_);
  }
  return {};  // the pool closes here, or when its last borrower is done
}

// ---- MongoCursor

MongoCursor::MongoCursor(std::unique_ptr<PooledClient> lease, mongoc_collection_t* collection, mongoc_cursor_t* cursor,
                         std::chrono::steady_clock::time_point deadline)
    : lease_(std::move(lease)), collection_(collection), cursor_(cursor), deadline_(deadline) {}

// The source gives up its raw pointers, or its destructor would free them too. current_ stays
// valid, since the document belongs to the driver's cursor and not to this object.
MongoCursor::MongoCursor(MongoCursor&& o) noexcept
    : lease_(std::move(o.lease_)),
      collection_(std::exchange(o.collection_, nullptr)),
      cursor_(std::exchange(o.cursor_, nullptr)),
      deadline_(o.deadline_),
      current_(std::exchange(o.current_, nullptr)),
      primed_(std::exchange(o.primed_, false)),
      error_(std::move(o.error_)) {}

MongoCursor::~MongoCursor() { Release(); }

// The order matters: the cursor and the collection use the leased client, so they go before it
// returns to the pool. Running it twice does nothing more, and error_ is kept.
void MongoCursor::Release() {
  current_ = nullptr;
  if (cursor_) mongoc_cursor_destroy(cursor_);  // kills a server cursor that is still open
  if (collection_) mongoc_collection_destroy(collection_);
  cursor_ = nullptr;
  collection_ = nullptr;
  lease_.reset();
}

bool MongoCursor::Next() {
  // Aggregate has already read the first document, so the first call only hands it out.
  if (primed_) {
    primed_ = false;
    return true;
  }
  if (cursor_ == nullptr) return false;
  if (Clock::now() >= deadline_) {
    error_ = DeadlineError();
    Release();
    return false;
  }
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor_, &doc)) {
    current_ = doc;
    return true;
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor_, &error)) error_ = Error(error.message);
  Release();
  return false;
}

Result<Document> MongoCursor::Decode() const {
  if (current_ == nullptr) return Error("mongo: no current document");
  return mongo::Decode(current_);
}

// The view points into the driver's buffer and ends with the following Next or Release.
std::string_view MongoCursor::Raw() const {
  if (current_ == nullptr) return {};
  return {reinterpret_cast<const char*>(bson_get_data(current_)), current_->len};
}

// ---- MongoDatabase

Result<MongoCursor> MongoDatabase::Aggregate(std::string_view collection, const Array& pipeline,
                                             const AggregateOptions& options) {
  auto lease = Acquire(client_->State(), options.deadline);
  if (!lease) return lease.error();
  bson_t opts;
  bson_init(&opts);
  if (options.allow_disk_use) BSON_APPEND_BOOL(&opts, "allowDiskUse", true);
  if (options.batch_size > 0) BSON_APPEND_INT32(&opts, "batchSize", options.batch_size);
  if (options.deadline != kNoDeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options.deadline - Clock::now());
    // Measured again because waiting for a connection used up time. 0.4 ms left rounds to 0, which
    // the server would take as no limit, so it counts as expired.
    if (left.count() <= 0) {
      bson_destroy(&opts);
      return DeadlineError();
    }
    BSON_APPEND_INT64(&opts, "maxTimeMS", left.count());
  }
  bson_t pipe;
  bson_init(&pipe);
  AppendArrayTo(&pipe, pipeline);
  mongoc_collection_t* coll =
      mongoc_client_get_collection((*lease)->client, name_.c_str(), std::string(collection).c_str());
  mongoc_cursor_t* cur = mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, &pipe, &opts, nullptr);
  bson_destroy(&pipe);
  bson_destroy(&opts);
  // From here the cursor owns the lease, the collection and the driver's cursor, so each return
  // below frees them or hands them over.
  MongoCursor cursor(std::move(lease).value(), coll, cur, options.deadline);
  // The aggregate command runs with the first read: its failure is the
  // aggregate's, reported here rather than as the end of the results.
  const bson_t* first = nullptr;
  if (mongoc_cursor_next(cur, &first)) {
    cursor.current_ = first;
    cursor.primed_ = true;
    return cursor;
  }
  bson_error_t error;
  if (mongoc_cursor_error(cur, &error)) return Error(error.message);
  // An empty result gives its connection back now; Next on it returns false at once.
  cursor.Release();
  return cursor;
}

Result<Document> MongoDatabase::RunCommand(const Document& command) {
  auto lease = Acquire(client_->State(), kNoDeadline);
  if (!lease) return lease.error();
  bson_t cmd, reply;
  bson_init(&cmd);
  AppendTo(&cmd, command);
  bson_error_t error;
  const bool ok = mongoc_client_command_simple((*lease)->client, name_.c_str(), &cmd, nullptr, &reply, &error);
  bson_destroy(&cmd);
  Result<Document> out = ok ? Decode(&reply) : Result<Document>(Error(error.message));
  // The driver initialises reply on failure too, so it is destroyed on both paths.
  bson_destroy(&reply);
  return out;
}

Error MongoDatabase::InsertMany(std::string_view collection, const std::vector<Document>& documents) {
  if (documents.empty()) return {};
  auto lease = Acquire(client_->State(), kNoDeadline);
  if (!lease) return lease.error();
  // Pointers, not bson_t values, in the container: bson_t's alignment
  // attribute does not survive a template argument.
  struct Docs {
    std::vector<void*> all;
    ~Docs() {
      for (void* d : all) bson_destroy(static_cast<bson_t*>(d));
    }
  } docs;
  for (const auto& d : documents) {
    bson_t* b = bson_new();
    // Stored before it is filled, so the destructor frees it if AppendTo throws.
    docs.all.push_back(b);
    AppendTo(b, d);
  }
  mongoc_collection_t* coll =
      mongoc_client_get_collection((*lease)->client, name_.c_str(), std::string(collection).c_str());
  bson_error_t error;
  const bool ok = mongoc_collection_insert_many(coll, const_cast<const bson_t**>(reinterpret_cast<bson_t**>(docs.all.data())),
                                                docs.all.size(), nullptr, nullptr, &error);
  mongoc_collection_destroy(coll);
  return ok ? Error() : Error(error.message);
}

Error MongoDatabase::Drop(std::string_view collection) {
  auto lease = Acquire(client_->State(), kNoDeadline);
  if (!lease) return lease.error();
  mongoc_collection_t* coll =
      mongoc_client_get_collection((*lease)->client, name_.c_str(), std::string(collection).c_str());
  bson_error_t error;
  const bool ok = mongoc_collection_drop_with_opts(coll, nullptr, &error);
  mongoc_collection_destroy(coll);
  // Dropping a collection that does not exist counts as done.
  if (ok || error.code == 26 /* NamespaceNotFound */) return {};
  return Error(error.message);
}

}  // namespace service::db::mongo
