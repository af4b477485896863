/*
 * Puts a replaceable SqlDB behind a reader-writer lock. Init and Close take mu_ exclusively and
 * statements share it, so statements run side by side while Close waits for those in progress.
 * With taos.enable off, Init succeeds and leaves db_ null, and statements then fail with kNotOpen.
 */
#include "service/db/taos/v2/taos.h"

#include <mutex>

#include "service/config/config.h"
#include "service/logger/logger.h"

namespace service::db::taos::v2 {

TaosDB DB;

namespace {
constexpr const char* kNotOpen = "db未初始化";
}

// User u, password p, host h, port 1 and database d give "u:p@/tcp(h:1)/d". The result contains
// the password, so keep it out of logs.
std::string DataSourceFromConfig() {
  return config::GetString("taos.username") + ":" + config::GetString("taos.password") + "@/tcp(" +
         config::GetString("taos.host") + ":" + std::to_string(config::GetInt("taos.port")) + ")/" +
         config::GetString("taos.db");
}

Error TaosDB::Init() {
  if (!config::GetBool("taos.enable")) return {};
  std::unique_lock lock(mu_);
  // Fails unless a driver named taosSql was registered first; nothing connects yet.
  auto db = sql::Open("taosSql", DataSourceFromConfig());
  if (!db) return db.error();
  db_ = std::move(db).value();
  db_->SetMaxIdleConns(static_cast<int>(config::GetInt("taos.maxIdleConn")));
  db_->SetMaxOpenConns(static_cast<int>(config::GetInt("taos.maxOpenConn")));
  return {};
}

Error TaosDB::Close() {
  std::unique_lock lock(mu_);
  if (!db_) return {};
  // db_ stays set, so later statements fail with SqlDB's closed error, not kNotOpen.
  if (auto err = db_->Close()) {
    logger::Error("taos 关闭失败:" + err.text());
    return err;
  }
  return {};
}

// The caller shares ownership and uses the handle without mu_, so Close does not wait for
// statements run through it.
std::shared_ptr<sql::SqlDB> TaosDB::GetDB() {
  std::shared_lock lock(mu_);
  return db_;
}

Result<sql::ExecResult> TaosDB::Exec(std::string_view query, const std::vector<sql::SqlValue>& args) {
  std::shared_lock lock(mu_);
  if (!db_) return Error(kNotOpen);
  return db_->Exec(query, args);
}

Result<sql::ExecResult> TaosDB::ExecContext(const Context& ctx, std::string_view query,
                                            const std::vector<sql::SqlValue>& args) {
  std::shared_lock lock(mu_);
  if (!db_) return Error(kNotOpen);
  return db_->ExecContext(ctx, query, args);
}

Result<sql::Rows> TaosDB::Query(std::string_view query, const std::vector<sql::SqlValue>& args) {
  std::shared_lock lock(mu_);
  if (!db_) return Error(kNotOpen);
  return db_->Query(query, args);
}

Result<sql::Rows> TaosDB::QueryContext(const Context& ctx, std::string_view query,
                                       const std::vector<sql::SqlValue>& args) {
  std::shared_lock lock(mu_);
  if (!db_) return Error(kNotOpen);
  return db_->QueryContext(ctx, query, args);
}

}  // namespace service::db::taos::v2
