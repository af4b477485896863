#pragma once
// The MongoDB client on libmongoc: a pool of connections shared by any number
// of threads (every operation borrows a connection for its duration), the
// handle of one database, and a cursor that reads an aggregation's results
// one document at a time under a deadline.
//
//   auto client = MongoClient::New(ConnectionString(user, pass, host, port, "admin"), {});
//   if (!client) fail(client.error());
//   if (auto err = (*client)->Ping()) fail(err);
//   auto db = (*client)->Database("iot");
//
//   AggregateOptions opts;
//   opts.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
//   auto cursor = db->Aggregate("node", pipeline, opts);  // allowDiskUse is on by default
//   if (!cursor) return cursor.error();                    // the aggregate itself failed
//   while (cursor->Next()) {
//     auto doc = cursor->Decode();                         // Result<Document>
//     if (!doc) return doc.error();
//     list.push_back(std::move(*doc));
//   }
//   if (auto err = cursor->error()) log(err);   // a read that failed, or the deadline passed
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"
#include "service/db/mongo/document.h"

typedef struct _mongoc_cursor_t mongoc_cursor_t;
typedef struct _mongoc_client_t mongoc_client_t;
typedef struct _mongoc_collection_t mongoc_collection_t;
typedef struct _bson_t bson_t;

namespace service::db::mongo {

struct PoolOptions {
  // Largest number of pooled connections; 0 keeps the driver's default.
  int32_t max_pool_size = 0;
  std::chrono::milliseconds heartbeat{30000};
  std::chrono::milliseconds max_idle{30000};
};

struct AggregateOptions {
  // The whole operation: sent as the server's time limit, and checked before
  // every document read. The default is no deadline.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool allow_disk_use = true;
  // Documents per batch; 0 leaves it to the server.
  int32_t batch_size = 0;
};

class MongoDatabase;
struct PoolState;
struct PooledClient;

class MongoClient : public std::enable_shared_from_this<MongoClient> {
 public:
  // Parses the connection string and makes the pool; nothing is sent yet.
  static Result<std::shared_ptr<MongoClient>> New(const std::string& uri, const PoolOptions& options);
  ~MongoClient();

  // Starts the pool's monitoring of the servers, waiting at most limit for a
  // connection slot. Needs no reachable server.
  Error Connect(std::chrono::milliseconds limit);
  // The ping command on "admin" at the primary, bounded by the server
  // selection time-out (30 s by default).
  Error Ping();
  // A handle of the named database; it stays valid after Disconnect, whose
  // operations then fail.
  std::shared_ptr<MongoDatabase> Database(std::string name);
  // Ends the sessions and closes the connections once running operations
  // and open cursors are done. Later operations fail with
  // "mongo: client is disconnected".
  Error Disconnect();

 private:
  friend class MongoDatabase;
  MongoClient() = default;
  // The pool, or null after Disconnect.
  std::shared_ptr<PoolState> State() const;

  mutable std::mutex mu_;
  std::shared_ptr<PoolState> state_;
};

// Reads an aggregation's results. Move-only; it holds a pooled connection
// until it is destroyed or exhausted.
class MongoCursor {
 public:
  MongoCursor(MongoCursor&&) noexcept;
  MongoCursor& operator=(MongoCursor&&) = delete;
  ~MongoCursor();

  // Advances to the next document: true when there is one. False at the end
  // of the results, after a failed read or once the deadline passed; error()
  // tells which.
  bool Next();
  // The current document.
  Result<Document> Decode() const;
  // The current document's BSON bytes, valid until the next call of Next.
  std::string_view Raw() const;
  // Empty at the normal end; else why reading stopped.
  Error error() const { return error_; }

 private:
  friend class MongoDatabase;
  MongoCursor(std::unique_ptr<PooledClient> lease, mongoc_collection_t* collection, mongoc_cursor_t* cursor,
              std::chrono::steady_clock::time_point deadline);
  void Release();

  std::unique_ptr<PooledClient> lease_;
  mongoc_collection_t* collection_ = nullptr;
  mongoc_cursor_t* cursor_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  const bson_t* current_ = nullptr;
  bool primed_ = false;  // current_ was read by Aggregate and not yet handed out
  Error error_;
};

class MongoDatabase {
 public:
  MongoDatabase(std::shared_ptr<MongoClient> client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // Runs the pipeline on the collection. Fails when the server refuses it
  // (its error text); reading then goes through the cursor.
  Result<MongoCursor> Aggregate(std::string_view collection, const Array& pipeline,
                                const AggregateOptions& options = {});
  // A database command; the server's reply.
  Result<Document> RunCommand(const Document& command);
  Error InsertMany(std::string_view collection, const std::vector<Document>& documents);
  // Drops the collection; dropping one that does not exist is no error.
  Error Drop(std::string_view collection);

 private:
  std::shared_ptr<MongoClient> client_;
  std::string name_;
};

}  // namespace service::db::mongo
