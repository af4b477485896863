#pragma once
// Drivers by name. The process registers none of its own; a program (or a
// test) that links a driver registers it before start-up opens databases.
//
//   sql::Register("mydb", std::make_shared<MyDriver>());
//   auto db = sql::Open("mydb", dsn);   // "sql: unknown driver \"x\"" for other names
#include <memory>
#include <string>
#include <vector>

#include "service/db/sql/db.h"

namespace service::db::sql {

// Fails when the name is taken or the driver is null.
Error Register(const std::string& name, std::shared_ptr<Driver> driver);
// The registered names, sorted.
std::vector<std::string> Drivers();
// A handle of the named driver's data source; connects nothing yet.
Result<std::shared_ptr<SqlDB>> Open(const std::string& driver, const std::string& dsn);

}  // namespace service::db::sql
