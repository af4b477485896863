#pragma once
// The spool file name of a gateway id: safe in any directory (no path
// separator, no "..", no leading dot), bounded in length, distinct for
// distinct ids, ending in ".db".
//
//   spool::FileName("plant-7")      // "plant-7.db"
//   spool::FileName("a/b c")        // "a%2Fb%20c.db"
//   spool::FileName(<300 chars>)    // first 64 characters, "~", a 16-digit hash, ".db"
#include <string>
#include <string_view>

namespace service::spool {

inline constexpr std::string_view kFileSuffix = ".db";

// Keeps [A-Za-z0-9_-], writes every other byte as %XX. An escaped name over
// 100 characters is cut to 64 and followed by "~" and a hash of the whole id
// ("~" never appears otherwise, so a cut name meets no escaped one).
std::string FileName(std::string_view gatewayId);

}  // namespace service::spool
