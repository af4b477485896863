#pragma once
// Semantic versions and version constraints, with the classic rules:
// partial versions fill in zeros ("1.2" is 1.2.0), "^" keeps the major
// version (any 0.x at or above the base), "~" keeps the minor version,
// wildcards (x, X, *) match any number, "a - b" is an inclusive range, ","
// joins constraints and "||" offers alternatives. A version with a
// pre-release satisfies an ordering constraint only when the constraint
// itself names a pre-release.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/base/error.h"

namespace service::tmpl::funcs::semver {

struct Version {
  int64_t major = 0, minor = 0, patch = 0;
  std::string prerelease, metadata, original;

  // "1.2.3", "1.2.3-beta.1+build".
  std::string String() const;
};

// Errors: "Invalid Semantic Version".
service::Result<Version> Parse(std::string_view text);
// -1, 0 or 1 by precedence (build metadata ignored).
int Compare(const Version& a, const Version& b);
// Errors: "improper constraint: TEXT".
service::Result<bool> Satisfies(std::string_view constraint, const Version& v);

}  // namespace service::tmpl::funcs::semver
