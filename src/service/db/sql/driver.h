#pragma once
// What an SQL driver provides: connections that run statements with
// positional arguments. Drivers register by name (registry.h); the database
// handle (db.h) pools their connections.
//
//   class MyDriver final : public sql::Driver {
//     Result<std::unique_ptr<sql::Conn>> Open(std::string_view dsn) override { ... }
//   };
//   sql::Register("mydb", std::make_shared<MyDriver>());
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/base/context.h"
#include "service/base/error.h"

namespace service::db::sql {

// A statement argument or a result column: null, integer, float, boolean or text (bytes).
using SqlValue = std::variant<std::monostate, int64_t, double, bool, std::string>;

struct ExecResult {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
};

// One connection; the pool hands it to one caller at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view query, const std::vector<SqlValue>& args) = 0;
  virtual Result<Rows> Query(const Context& ctx, std::string_view query, const std::vector<SqlValue>& args) = 0;
  // False once the connection broke; the pool then drops it.
  virtual bool Valid() const { return true; }
  virtual Error Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // A new connection to the data source.
  virtual Result<std::unique_ptr<Conn>> Open(std::string_view dsn) = 0;
};

}  // namespace service::db::sql
