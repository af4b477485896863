#pragma once
// The process-wide SQL database. Init opens it when db.enable is set, with
// the driver db.dialect and the data source db.url; no driver is registered
// in this program, so enabling it ends start-up with the fatal line
// "DB 客户端创建错误: sql: unknown driver \"<dialect>\"".
//
//   if (service::db::sql::DB) auto rows = service::db::sql::DB->Query("SELECT 1");
#include <memory>

#include "service/db/sql/registry.h"

namespace service::db::sql {

// Null when the SQL database is not enabled.
extern std::shared_ptr<SqlDB> DB;

// Fatal "DB 客户端创建错误: %s" when the database cannot be opened.
void Init();
// Closes DB ("Conn???? %s" at error level on failure).
void Close();

}  // namespace service::db::sql
