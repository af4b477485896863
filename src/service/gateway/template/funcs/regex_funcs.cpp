// Regular expression functions on RE2, whose syntax is the one templates use.
// Matching is over bytes of UTF-8 text; successive matches never overlap and
// an empty match right after a previous match is skipped.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "service/gateway/template/budget.h"
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/support.h"
#include "service/gateway/template/funcs/unicode.h"

namespace service::tmpl::funcs {
namespace {

Result<std::shared_ptr<const RE2>> Compile(const std::string& pattern) {
  RE2::Options opts;
  // A bad pattern is reported to the caller as an error, so RE2 should not log it as well.
  opts.set_log_errors(false);
  // RE2 objects cannot be copied, so the compiled pattern is handed out through a shared pointer.
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return Error("regexp: Compile(`" + pattern + "`): error parsing regexp: " + re->error());
  return std::shared_ptr<const RE2>(re);
}

// Offsets are in bytes, and the groups point into the searched text, so a Match is usable only
// while that text lives. A group that took no part in the match has null data.
struct Match {
  size_t begin, end;
  std::vector<re2::StringPiece> groups;  // group 0 is the whole match
};

// Calls `fn` with each of up to `n` matches (all when n < 0), in order,
// until it returns false.
template <class F>
void ForEachMatch(const RE2& re, std::string_view s, int64_t n, F fn) {
  // Counts only the matches handed to `fn`; a skipped empty match does not use up any of `n`.
  int64_t found = 0;
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  size_t pos = 0;
  // Starts at a value no offset can equal, so an empty match at offset 0 is still reported.
  size_t prev_end = std::string_view::npos;
  re2::StringPiece text(s.data(), s.size());
  while (pos <= s.size() && (n < 0 || found < n)) {
    // Searching the whole text from `pos`, rather than a substring, lets ^ and \b take account of
    // what comes before `pos`.
    if (!re.Match(text, pos, s.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    size_t b = static_cast<size_t>(groups[0].data() - s.data());
    size_t e = b + groups[0].size();
    if (e == b && b == prev_end) {
      // Empty match abutting the previous one: move on by one character.
      if (pos >= s.size()) break;
      pos += uni::DecodeRune(s, pos).size;
      continue;
    }
    ++found;
    if (!fn(Match{b, e, groups})) return;
    prev_end = e;
    // After an empty match the search moves on by a whole character, so it neither repeats nor
    // stops inside a UTF-8 sequence; at the end of the text the position goes one past it, which
    // ends the loop. For a* on "baaac" this reports an empty match at 0, "aaa" at 1 to 4, skips
    // the empty one at 4 and reports the one at 5.
    pos = e > b ? e : (b < s.size() ? b + uni::DecodeRune(s, b).size : s.size() + 1);
  }
}

// The texts of up to `n` matches; an error past the element limit.
Result<std::vector<std::string>> FindAll(const RE2& re, std::string_view s, int64_t n) {
  std::vector<std::string> out;
  bool too_many = false;
  ForEachMatch(re, s, n, [&](const Match& m) {
    out.emplace_back(s.substr(m.begin, m.end - m.begin));
    // Checked after each match so the search stops as soon as the limit is passed, not once all
    // matches are collected.
    too_many = budget::TooManyElements(out.size());
    return !too_many;
  });
  if (too_many) return budget::ElementsError(out.size());
  return out;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Expands $1, ${1}, $name, ${name} and $$ in a replacement template.
std::string Expand(std::string_view tmpl, const RE2& re, const Match& m) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A '$' at the very end has nothing to refer to and is kept as it is.
    if (tmpl[i] != '$' || i + 1 >= tmpl.size()) {
      out += tmpl[i];
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string_view name;
    size_t next;
    if (tmpl[i + 1] == '{') {
      size_t close = tmpl.find('}', i + 2);
      // An unclosed brace, an empty name or a character outside letters, digits and '_' makes the
      // reference malformed: only the '$' is copied here, and the rest follows as plain text.
      bool ok = close != std::string_view::npos && close > i + 2;
      for (size_t k = i + 2; ok && k < close; ++k) ok = IsNameChar(tmpl[k]);
      if (!ok) {
        out += tmpl[i];
        continue;
      }
      name = tmpl.substr(i + 2, close - i - 2);
      next = close + 1;
    } else {
      // Without braces the name runs as far as it can, so "$1x" means a group named 1x, not group
      // 1 followed by x; that is written "${1}x".
      size_t k = i + 1;
      while (k < tmpl.size() && IsNameChar(tmpl[k])) ++k;
      if (k == i + 1) {
        out += tmpl[i];
        continue;
      }
      name = tmpl.substr(i + 1, k - i - 1);
      next = k;
    }
    // Stays -1 for an unknown name, and such a reference, like one to a group that does not exist
    // or took no part, inserts nothing.
    int index = -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Nine digits or more are treated as no such group, which keeps std::stoi from throwing on a
      // number out of range.
      if (name.size() < 9) index = std::stoi(std::string(name));
    } else {
      auto& names = re.NamedCapturingGroups();
      auto it = names.find(std::string(name));
      if (it != names.end()) index = it->second;
    }
    if (index >= 0 && static_cast<size_t>(index) < m.groups.size() && m.groups[static_cast<size_t>(index)].data())
      out.append(m.groups[static_cast<size_t>(index)].data(), m.groups[static_cast<size_t>(index)].size());
    // The loop's own increment then lands on the first character after the reference.
    i = next - 1;
  }
  return out;
}

Result<TValue> ReplaceAll(const RE2& re, std::string_view s, std::string_view repl, bool literal) {
  std::string out;
  size_t last = 0;
  ForEachMatch(re, s, -1, [&](const Match& m) {
    // Copies the stretch between the previous match and this one; with no match at all, the whole
    // text is appended after the loop.
    out.append(s.substr(last, m.begin - last));
    out += literal ? std::string(repl) : Expand(repl, re, m);
    last = m.end;
    return !budget::TooManyBytes(out.size());
  });
  // Returning false from the callback only ends the loop, so the limit is tested again here to
  // turn that into an error.
  if (budget::TooManyBytes(out.size())) return budget::BytesError(out.size());
  out.append(s.substr(last));
  return TValue::String(std::move(out));
}

// A negative n splits at every match, a positive n gives at most n pieces with the last one
// holding the rest: "a,b,c" split on "," with n = 2 gives "a" and "b,c".
Result<std::vector<std::string>> Split(const RE2& re, std::string_view s, int64_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (s.empty()) return std::vector<std::string>{""};
  size_t beg = 0, end = 0;
  ForEachMatch(re, s, -1, [&](const Match& m) {
    if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) return false;
    end = m.begin;
    if (m.end != 0) out.emplace_back(s.substr(beg, end - beg));  // an empty match at the start splits nothing
    beg = m.end;
    return !budget::TooManyElements(out.size());
  });
  if (budget::TooManyElements(out.size())) return budget::ElementsError(out.size());
  // A match that starts at the very end of the text is an empty one and adds no last piece, so
  // splitting "ab" on an empty pattern gives "a" and "b". Splitting "a," on "," does give "a" and
  // "", since that match starts before the end.
  if (end != s.size()) out.emplace_back(s.substr(beg));
  return out;
}

// A pattern's compilation and matching cost depend on the pattern more than
// on the sizes the engine charges for: the processor time is charged instead.
template <class F>
Func WithRegex(F f) {
  return [f](Args a) -> Result<TValue> {
    // Created before the pattern is compiled and alive until `f` returns, so the charge covers
    // both.
    budget::CostMeter meter(0);
    auto re = Compile(a[0].as_string());
    if (!re.ok()) return re.error();
    return f(**re, a);
  };
}

}  // namespace

void AddRegexFuncs(FuncMap& m) {
  using P = Param;
  // Does not go through WithRegex, which would turn a failed compilation into an error; the meter
  // is therefore set up here.
  Add(m, "regexMatch", {P::String, P::String}, false, [](Args a) -> Result<TValue> {
    // A pattern that does not compile matches nothing.
    budget::CostMeter meter(0);
    auto re = Compile(a[0].as_string());
    if (!re.ok()) return TValue::Bool(false);
    // The pattern may match anywhere in the text; it needs its own ^ and $ to cover all of it.
    return TValue::Bool(RE2::PartialMatch(a[1].as_string(), **re));
  });
  Add(m, "regexFindAll", {P::String, P::String, P::Int}, false, WithRegex([](const RE2& re, Args a) -> Result<TValue> {
        auto out = FindAll(re, a[1].as_string(), a[2].as_int());
        if (!out.ok()) return out.error();
        // No match gives a nil list of strings, not an empty one; a limit of 0 ends here too.
        if (out->empty()) return TValue::NilList(kStringType);
        return StringList(*out);
      }));
  Add(m, "regexFind", {P::String, P::String}, false, WithRegex([](const RE2& re, Args a) -> Result<TValue> {
        // A limit of 1 stops the search at the first match. An empty match and no match both give
        // "".
        auto found = FindAll(re, a[1].as_string(), 1);
        if (!found.ok()) return found.error();
        if (found->empty()) return TValue::String("");
        return TValue::String((*found)[0]);
      }));
  Add(m, "regexReplaceAll", {P::String, P::String, P::String}, false,
      WithRegex([](const RE2& re, Args a) -> Result<TValue> {
        return ReplaceAll(re, a[1].as_string(), a[2].as_string(), false);
      }));
  Add(m, "regexReplaceAllLiteral", {P::String, P::String, P::String}, false,
      WithRegex([](const RE2& re, Args a) -> Result<TValue> {
        return ReplaceAll(re, a[1].as_string(), a[2].as_string(), true);
      }));
  Add(m, "regexSplit", {P::String, P::String, P::Int}, false, WithRegex([](const RE2& re, Args a) -> Result<TValue> {
        // Tested before Split, whose empty vector would become an ordinary list and not a nil one.
        if (a[2].as_int() == 0) return TValue::NilList(kStringType);
        auto parts = Split(re, a[1].as_string(), a[2].as_int());
        if (!parts.ok()) return parts.error();
        return StringList(*parts);
      }));
}

}  // namespace service::tmpl::funcs
