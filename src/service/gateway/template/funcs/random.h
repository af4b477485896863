#pragma once
// Random text from a cryptographic source.
#include <cstdint>
#include <string>
#include <string_view>

namespace service::tmpl::funcs {

// `count` characters drawn uniformly from `alphabet` (empty when count <= 0).
std::string RandomString(int64_t count, std::string_view alphabet);
// A uniform random number in [0, bound).
uint64_t RandomBelow(uint64_t bound);

}  // namespace service::tmpl::funcs
