/*
 * Parses version texts, orders versions and tests them against constraint expressions. Two RE2
 * patterns settle the syntax, one for versions and one for constraint terms, whose numbers may
 * also be wildcards. Satisfies cuts a constraint at "||" and then at ",", turns each piece into
 * one or two terms through ParseTerm, and has Check test each term, with Compare supplying the
 * order. Build metadata is parsed and printed but plays no part in ordering. Text that does not
 * parse ends in an error, not in a failed comparison.
 */
#include "service/gateway/template/funcs/semver.h"

#include <re2/re2.h>

#include <vector>

namespace service::tmpl::funcs::semver {
namespace {

// The capture leaves out the leading '-' and is empty when the part is absent, so an empty string
// stands for "no pre-release" in the rest of the code.
constexpr const char* kPre = R"((?:-([0-9A-Za-z\-]+(?:\.[0-9A-Za-z\-]+)*))?)";
constexpr const char* kMeta = R"((?:\+([0-9A-Za-z\-]+(?:\.[0-9A-Za-z\-]+)*))?)";

const RE2& VersionRe() {
  // Compiled once, on first use. Minor and patch are optional, so "v1.2" is accepted and Parse
  // reads it as 1.2.0.
  static const RE2 re(std::string(R"(v?([0-9]+)(?:\.([0-9]+))?(?:\.([0-9]+))?)") + kPre + kMeta);
  return re;
}

// One comparison of a constraint; wildcard parts are "dirty".
struct Term {
  std::string op;
  Version base;
  // A wildcard also marks the parts after it, and `dirty` is set when at least one part is a
  // wildcard. A part that is simply left out is not dirty.
  bool major_dirty = false, minor_dirty = false, patch_dirty = false, dirty = false;
  bool minor_missing = false;  // "~1": any minor version
};

const RE2& TermRe() {
  static const RE2 re(std::string(R"(\s*(=>|=<|!=|>=|<=|~>|=|>|<|~|\^)?\s*v?([0-9xX*]+)(?:\.([0-9xX*]+))?(?:\.([0-9xX*]+))?)") +
                      kPre + kMeta + R"(\s*)");
  return re;
}

bool IsWild(const std::string& s) { return s == "x" || s == "X" || s == "*"; }

int64_t Number(const std::string& s) {
  int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    if (v > 1000000000000000000LL) return v;
  }
  return v;
}

bool ParseTerm(std::string_view text, Term& t) {
  std::string op, ma, mi, pa, pre, meta;
  if (!RE2::FullMatch(text, TermRe(), &op, &ma, &mi, &pa, &pre, &meta)) return false;
  if (IsWild(ma)) {
    t.dirty = t.major_dirty = t.minor_dirty = t.patch_dirty = true;
  } else {
    // The pattern lets digits and wildcard characters mix, so something like "1x" gets this far
    // and is refused here.
    for (char c : ma)
      if (c < '0' || c > '9') return false;
    t.base.major = Number(ma);
  }
  auto part = [&](const std::string& s, int64_t& out, bool& dirty) {
    if (s.empty()) return true;  // missing parts are 0
    if (IsWild(s)) {
      dirty = true;
      return true;
    }
    for (char c : s)
      if (c < '0' || c > '9') return false;
    out = Number(s);
    return true;
  };
  if (!part(mi, t.base.minor, t.minor_dirty) || !part(pa, t.base.patch, t.patch_dirty)) return false;
  // Keeps "~1" apart from "~1.0": both have minor 0, but only the first lets the minor version
  // vary.
  t.minor_missing = mi.empty();
  // A number after a wildcard has no meaning as a fixed part, so "1.x.3" has its patch marked as a
  // wildcard too.
  if (t.minor_dirty) t.patch_dirty = true;
  t.dirty = t.dirty || t.minor_dirty || t.patch_dirty;
  t.base.prerelease = pre;
  t.base.metadata = meta;
  // Folds the alternative spellings into one each, so Check has fewer operators to tell apart.
  t.op = op == "=>" ? ">=" : op == "=<" ? "<=" : op == "~>" ? "~" : op;
  return true;
}

bool Check(const Term& t, const Version& v) {
  const Version& c = t.base;
  // A pre-release satisfies a range only if the constraint names one as well: ">=1.0" refuses
  // 1.1.0-beta, while ">=1.0-0" accepts it. Exact equality and "!=" do not apply this rule.
  const bool pre_excluded = !v.prerelease.empty() && c.prerelease.empty();
  const int cmp = Compare(v, c);
  if (t.op.empty() || t.op == "=") {
    // A missing part counts as 0 and not as a wildcard, so "1.2" equals 1.2.0 but not 1.2.5.
    if (!t.dirty) return cmp == 0;
    // A wildcard in an equality means "any in that range" (1.2.x, 1.x, *).
    if (pre_excluded) return false;
    if (t.major_dirty) return true;
    if (v.major != c.major) return false;
    return t.minor_dirty || v.minor == c.minor;
  }
  if (t.op == "!=") {
    // With wildcards this is the reverse of the range test above: "!=1.2.x" refuses all of 1.2 and
    // "!=*" refuses everything.
    if (!t.dirty) return cmp != 0;
    if (t.major_dirty) return false;
    if (v.major != c.major) return true;
    if (!t.minor_dirty && v.minor != c.minor) return true;
    return false;
  }
  if (pre_excluded) return false;
  if (t.op == ">") return cmp > 0;
  if (t.op == ">=") return cmp >= 0;
  if (t.op == "<") return cmp < 0;
  if (t.op == "<=") {
    // Comparing with the base alone would treat wildcards as 0 and refuse 1.2.9 for "<=1.2.x"; the
    // tests below compare only the fixed parts, so 1.2.9 passes and 1.3.0 does not.
    if (!t.dirty) return cmp <= 0;
    if (t.major_dirty) return true;
    if (v.major > c.major) return false;
    if (!t.minor_dirty && v.major == c.major && v.minor > c.minor) return false;
    return true;
  }
  if (t.op == "~") {
    // The base is the lower bound. After that the major version must agree, and the minor too
    // unless it is a wildcard or missing: "~1.2.3" accepts 1.2.9 but not 1.3.0, while "~1" accepts
    // 1.9.0.
    if (cmp < 0) return false;
    if (t.major_dirty) return true;
    if (c.major == 0 && c.minor == 0 && c.patch == 0 && !t.minor_dirty && !t.patch_dirty) return true;
    if (v.major != c.major) return false;
    if (!t.minor_dirty && !t.minor_missing && v.minor != c.minor) return false;
    return true;
  }
  if (t.op == "^") {
    // At least the base and within the same major version: "^1.2.3" accepts 1.9.0 and refuses both
    // 1.2.2 and 2.0.0.
    if (cmp < 0) return false;
    return v.major == c.major;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept, so there is one piece more than there are separators, and an empty text
// gives one empty piece. The pieces are views into `s` and must not outlive it.
std::vector<std::string_view> SplitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) break;
    out.push_back(s.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  out.push_back(s.substr(pos));
  return out;
}

int CompareIdent(std::string_view a, std::string_view b) {
  auto numeric = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger, so 9 sorts before 10 and numbers of
    // any length compare without conversion. Equal lengths fall through to the text comparison,
    // which then agrees with numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (na != nb) {
    return na ? -1 : 1;  // numbers sort before words
  }
  return a == b ? 0 : (a < b ? -1 : 1);
}

}  // namespace

std::string Version::String() const {
  // Written from the parsed numbers, so "v1.2" prints as 1.2.0; the text as given is kept in
  // `original`.
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!prerelease.empty()) s += "-" + prerelease;
  if (!metadata.empty()) s += "+" + metadata;
  return s;
}

service::Result<Version> Parse(std::string_view text) {
  std::string ma, mi, pa, pre, meta;
  // Eighteen digits keep each number below 10^18, which fits in int64_t.
  if (!RE2::FullMatch(text, VersionRe(), &ma, &mi, &pa, &pre, &meta) || ma.size() > 18 || mi.size() > 18 ||
      pa.size() > 18)
    return service::Error("Invalid Semantic Version");
  for (std::string_view id : SplitOn(pre, ".")) {
    bool numeric = !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
    // Refuses 1.0.0-01 but allows a single 0 and mixed identifiers such as 0a.
    if (numeric && id.size() > 1 && id[0] == '0') return service::Error("Version segment starts with 0");
  }
  Version v;
  v.major = Number(ma);
  v.minor = mi.empty() ? 0 : Number(mi);
  v.patch = pa.empty() ? 0 : Number(pa);
  v.prerelease = pre;
  v.metadata = meta;
  v.original = std::string(text);
  return v;
}

int Compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.prerelease == b.prerelease) return 0;
  if (a.prerelease.empty()) return 1;  // a release outranks its pre-releases
  if (b.prerelease.empty()) return -1;
  auto pa = SplitOn(a.prerelease, "."), pb = SplitOn(b.prerelease, ".");
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i)
    if (int c = CompareIdent(pa[i], pb[i])) return c;
  // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

service::Result<bool> Satisfies(std::string_view constraint, const Version& v) {
  const auto improper = [&](std::string_view part) {
    return service::Error("improper constraint: " + std::string(part));
  };
  bool any = false;
  // One alternative is enough, but within it every part must hold. The loops do not stop at the
  // first success, so a malformed later part is still reported. An empty constraint is one empty
  // part, which ParseTerm refuses.
  for (std::string_view alternative : SplitOn(constraint, "||")) {
    bool all = true;
    for (std::string_view part : SplitOn(alternative, ",")) {
      std::vector<Term> terms;
      std::string_view p = Trim(part);
      // "a - b" is ">= a, <= b".
      if (size_t dash = p.find(" - "); dash != std::string_view::npos) {
        Term lo, hi;
        // The spaces around the dash tell a range from a pre-release such as 1.0-beta. Neither end
        // may carry an operator of its own, since both are set below; a wildcard upper end works,
        // so "1.2 - 2.x" accepts 2.9.0.
        if (!ParseTerm(Trim(p.substr(0, dash)), lo) || !ParseTerm(Trim(p.substr(dash + 3)), hi) || !lo.op.empty() ||
            !hi.op.empty())
          return improper(part);
        lo.op = ">=";
        hi.op = "<=";
        terms = {lo, hi};
      } else {
        Term t;
        if (!ParseTerm(p, t)) return improper(part);
        terms = {t};
      }
      for (const auto& t : terms) all = all && Check(t, v);
    }
    any = any || all;
  }
  return any;
}

}  // namespace service::tmpl::funcs::semver
