#pragma once
// The TDengine SQL connection: one process-wide record, DB, holding a
// read-write lock and the database handle of the driver "taosSql". Init and
// Close hold the write lock; statements share the read lock. Before a
// successful Init every statement fails with "db未初始化". This program
// registers no "taosSql" driver, so enabling TDengine makes Init fail.
//
//   namespace taos = service::db::taos::v2;
//   if (auto err = taos::DB.Init()) { print(err); exit(1); }
//   auto rows = taos::DB.Query("SELECT last(*) FROM meters");   // "db未初始化" when not open
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/db/sql/registry.h"

namespace service::db::taos::v2 {

class TaosDB {
 public:
  // The record's own lock, offered to callers.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  // A lockable whose lock and unlock take and release the read lock:
  //   std::lock_guard guard(taos::DB.RLocker());
  class ReadLocker {
   public:
    explicit ReadLocker(TaosDB& db) : db_(db) {}
    void lock() { db_.RLock(); }
    void unlock() { db_.RUnlock(); }

   private:
    TaosDB& db_;
  };
  ReadLocker RLocker() { return ReadLocker(*this); }

  // Opens the connection when taos.enable is set; the opening error otherwise.
  Error Init();
  // Closes it; a failure is logged ("taos 关闭失败:%s") and returned.
  Error Close();

  // The handle, or null before a successful Init.
  std::shared_ptr<sql::SqlDB> GetDB();
  Result<sql::ExecResult> Exec(std::string_view query, const std::vector<sql::SqlValue>& args = {});
  Result<sql::ExecResult> ExecContext(const Context& ctx, std::string_view query,
                                      const std::vector<sql::SqlValue>& args = {});
  Result<sql::Rows> Query(std::string_view query, const std::vector<sql::SqlValue>& args = {});
  Result<sql::Rows> QueryContext(const Context& ctx, std::string_view query,
                                 const std::vector<sql::SqlValue>& args = {});

 private:
  std::shared_mutex mu_;
  std::shared_ptr<sql::SqlDB> db_;
};

// The one record of the process, empty when it starts.
extern TaosDB DB;

// "user:password@/tcp(host:port)/db" from the taos.* settings.
std::string DataSourceFromConfig();

}  // namespace service::db::taos::v2
