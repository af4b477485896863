/*
 * Keeps drivers by name in one map behind one mutex; Open turns a name into a SqlDB that shares
 * ownership of its driver.
 */
#include "service/db/sql/registry.h"

#include <map>
#include <mutex>

namespace service::db::sql {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

// Callers hold Mu(). The map is built on first use and never deleted, so it works from static
// initialisers and still exists while other statics are destroyed at exit.
std::map<std::string, std::shared_ptr<Driver>>& Registry() {
  static auto* drivers = new std::map<std::string, std::shared_ptr<Driver>>();
  return *drivers;
}

}  // namespace

Error Register(const std::string& name, std::shared_ptr<Driver> driver) {
  if (!driver) return Error("sql: Register driver is nil");
  std::lock_guard lock(Mu());
  // On a duplicate name emplace leaves the earlier driver in place.
  if (!Registry().emplace(name, std::move(driver)).second) return Error("sql: Register called twice for driver " + name);
  return {};
}

std::vector<std::string> Drivers() {
  std::lock_guard lock(Mu());
  std::vector<std::string> names;
  for (const auto& [name, _] : Registry()) names.push_back(name);
  return names;
}

Result<std::shared_ptr<SqlDB>> Open(const std::string& driver, const std::string& dsn) {
  std::shared_ptr<Driver> d;
  {
    std::lock_guard lock(Mu());
    auto it = Registry().find(driver);
    if (it == Registry().end()) return Error("sql: unknown driver \"" + driver + "\"");
    d = it->second;
  }
  return std::make_shared<SqlDB>(std::move(d), dsn);
}

}  // namespace service::db::sql
