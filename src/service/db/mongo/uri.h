#pragma once
// The MongoDB connection string of the service. User name and password are
// percent-encoded, so a password holding "@", ":", "/" or "%" is passed on
// as it is; with an empty user name (and password) the string carries no
// credentials at all.
//
//   ConnectionString("root", "p@ss:w/rd%", "mongo", 27017, "admin")
//     == "mongodb://root:p%40ss%3Aw%2Frd%25@mongo:27017/admin"
#include <cstdint>
#include <string>
#include <string_view>

namespace service::db::mongo {

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX.
std::string PercentEncode(std::string_view text);

std::string ConnectionString(std::string_view user, std::string_view password, std::string_view host,
                             int64_t port, std::string_view auth_db);

}  // namespace service::db::mongo
