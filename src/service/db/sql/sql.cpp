/*
 * Opens the process-wide database from the db.* settings and closes it again. DB stays set after
 * Close, so later statements return an error instead of meeting a null pointer.
 */
#include "service/db/sql/sql.h"

#include "service/config/config.h"
#include "service/logger/logger.h"

namespace service::db::sql {

std::shared_ptr<SqlDB> DB;

void Init() {
  if (!config::GetBool("db.enable")) return;
  auto db = Open(config::GetString("db.dialect"), config::GetString("db.url"));
  if (!db) logger::Fatal("DB 客户端创建错误: " + db.error().text());
  DB = std::move(db).value();
  DB->SetMaxIdleConns(static_cast<int>(config::GetInt("db.maxIdleConn")));
  // An idle limit above a positive open limit is lowered to it: 50 idle and 20 open leave both at
  // 20.
  DB->SetMaxOpenConns(static_cast<int>(config::GetInt("db.maxOpenConn")));
}

void Close() {
  if (!DB) return;
  if (auto err = DB->Close()) logger::Error("Conn???? " + err.text());
}

}  // namespace service::db::sql
