// String functions: case, trimming, cutting, padding, quoting, random text.
#include <algorithm>

#include <fmt/format.h>

#include "service/gateway/template/budget.h"
#include "service/gateway/template/funcs/random.h"
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/support.h"
#include "service/gateway/template/funcs/text.h"
#include "service/gateway/template/funcs/unicode.h"

namespace service::tmpl::funcs {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kAlphaNum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The 95 printable ASCII characters in code order, from the space to the tilde.
constexpr std::string_view kAscii =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

// Refers into the argument rather than copying it, so a view taken from the result lives only as
// long as the arguments do.
const std::string& S(Args a, size_t i) { return a[i].as_string(); }
int64_t I(Args a, size_t i) { return a[i].as_int(); }
Result<TValue> Text(std::string s) { return TValue::String(std::move(s)); }

// s[lo:hi] with Go's bounds check.
Result<TValue> Cut(std::string_view s, int64_t lo, int64_t hi) {
  // The negative case must go first, because the next test casts hi to an unsigned type. For
  // "hello", 0 to 9 reports "[:9] with length 5" and 4 to 2 reports "[4:2]". Offsets count bytes,
  // so a cut can fall inside a multi-byte character.
  if (hi < 0) return Error(fmt::format("runtime error: slice bounds out of range [:{}]", hi));
  if (static_cast<size_t>(hi) > s.size())
    return Error(fmt::format("runtime error: slice bounds out of range [:{}] with length {}", hi, s.size()));
  if (lo < 0 || lo > hi) return Error(fmt::format("runtime error: slice bounds out of range [{}:{}]", lo, hi));
  return TValue::String(std::string(s.substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo))));
}

Result<TValue> Repeat(std::string_view s, int64_t count) {
  if (count < 0) return Error("strings: negative Repeat count");
  // Dividing the limit instead of multiplying tests for overflow without causing it, and the empty
  // check keeps the division from being by zero.
  if (!s.empty() && static_cast<uint64_t>(count) > static_cast<uint64_t>(INT64_MAX) / s.size())
    return Error("strings: Repeat count causes overflow");
  const uint64_t size = s.size() * static_cast<uint64_t>(count);
  // Checked before anything is allocated, so an oversized request costs no memory.
  if (Error e = budget::CheckBytes(size)) return e;
  std::string out;
  // Reserved once so that the doubling needs no reallocation: "ab" five times grows through 2, 4,
  // 8 and 10 bytes, the last append being cut to what is left.
  out.reserve(size);
  // With a count of 0 the assignment below would already hold one copy too many.
  if (size == 0) return TValue::String(std::move(out));
  // Doubling: a few large copies instead of `count` small appends.
  out = s;
  while (out.size() < size) out.append(out, 0, std::min<size_t>(out.size(), size - out.size()));
  return TValue::String(std::move(out));
}

// Pads the start of the text and the place after each newline, even a final one: "a\n" with two
// spaces gives "  a\n  ". For "a\nb" that is 3 + 2 * 2 = 7 bytes, or 8 with the leading newline.
Result<TValue> Indent(int64_t spaces, std::string_view s, bool leading_newline) {
  if (spaces < 0) return Error("strings: negative Repeat count");
  // The size is known up front: a pad per line, and the leading newline.
  const uint64_t lines = 1 + static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n'));
  const uint64_t pad_bytes = static_cast<uint64_t>(spaces);
  // The pad is bounded on its own first, since a huge one multiplied by the line count could wrap
  // round and pass the total check as a small number.
  if (pad_bytes > kMaxBuiltBytes) return budget::BytesError(pad_bytes);
  if (Error e = budget::CheckBytes(s.size() + lines * pad_bytes + (leading_newline ? 1 : 0))) return e;
  std::string pad(static_cast<size_t>(spaces), ' ');
  std::string out = leading_newline ? "\n" + pad : pad;
  for (char c : s) {
    out.push_back(c);
    if (c == '\n') out += pad;
  }
  return TValue::String(std::move(out));
}

Result<TValue> Random(int64_t count, std::string_view alphabet) {
  // A count of zero or less builds nothing to pay for, so it skips the budget and goes to
  // RandomString as it is.
  if (count > 0) {
    if (Error e = budget::CheckBytes(static_cast<uint64_t>(count))) return e;
    // Each character is a draw from the random source.
    if (!budget::Charge(count)) return budget::SpentError();
  }
  return TValue::String(RandomString(count, alphabet));
}

Result<TValue> Wrapped(std::string_view s, int64_t width, std::string_view newline, bool wrap_long) {
  auto out = text::Wrap(s, width, newline, wrap_long, kMaxBuiltBytes);
  // An empty result means that the limit was reached. The full size is then unknown, so the error
  // names the smallest size above the limit.
  if (!out) return budget::BytesError(kMaxBuiltBytes + 1);
  return TValue::String(std::move(*out));
}

Result<TValue> ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  auto too_big = [&] { return budget::TooManyBytes(out.size()); };
  // Needs its own branch: in the search loop below an empty match would never move pos forward.
  // Replacing "" by "-" in "ab" gives "-a-b-".
  if (from.empty()) {
    // Go inserts the replacement before every rune and at the end.
    for (size_t i = 0; i < s.size();) {
      auto d = uni::DecodeRune(s, i);
      out += to;
      out += s.substr(i, d.size);
      i += d.size;
      // Tested after each piece, so the output overshoots the limit by no more than one step
      // before the loop stops.
      if (too_big()) return budget::BytesError(out.size());
    }
    out += to;
    return TValue::String(std::move(out));
  }
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out += s.substr(pos, hit - pos);
    out += to;
    // Continues behind the match in the source text, so matches do not overlap and inserted text
    // is not searched again: "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + from.size();
    if (too_big()) return budget::BytesError(out.size());
  }
  out += s.substr(pos);
  return TValue::String(std::move(out));
}

Result<TValue> Joined(Args a, const std::function<std::string(const TValue&)>& each) {
  std::string out;
  bool first = true;
  for (const auto& v : a) {
    // Nil and invalid values leave no gap: "a", nil, "b" joins to "a b". Because `first` is
    // cleared only once something was written, a leading nil adds no space either.
    if (v.kind() == Kind::Nil || !v.valid()) continue;
    if (!first) out += ' ';
    out += each(v);
    first = false;
    if (budget::TooManyBytes(out.size())) return budget::BytesError(out.size());
  }
  return TValue::String(std::move(out));
}

// Works on runes so that multi-byte characters stay whole. Each pass swaps the last open place
// with a random one at or before it; the place itself must be among the choices, or some orders
// could never come up.
std::string Shuffle(std::string_view s) {
  std::u32string rs = uni::ToRunes(s);
  for (size_t i = rs.size(); i > 1; --i) std::swap(rs[i - 1], rs[RandomBelow(i)]);
  return uni::FromRunes(rs);
}

}  // namespace

// Functions that work on one text take it as the last parameter, where a template pipeline puts
// its value; `plural` takes its count there. The lambdas therefore often swap the arguments when
// they call the helpers above.
void AddStringFuncs(FuncMap& m) {
  using P = Param;
  Add(m, "hello", {}, false, [](Args) { return Text("Hello!"); });
  Add(m, "abbrev", {P::Int, P::String}, false,
      [](Args a) { return Text(text::Abbreviate(S(a, 1), 0, I(a, 0))); });
  Add(m, "abbrevboth", {P::Int, P::Int, P::String}, false, [](Args a) {
    int64_t left = I(a, 0), right = I(a, 1);
    // Too small a right bound returns the text unchanged: 0 and 6 still abbreviates, 5 and 6 does
    // not.
    if (right < 4 || (left > 0 && right < 7)) return Text(S(a, 2));
    return Text(text::Abbreviate(S(a, 2), left, right));
  });
  Add(m, "trunc", {P::Int, P::String}, false, [](Args a) -> Result<TValue> {
    const auto& s = S(a, 1);
    int64_t c = I(a, 0);
    // Text that already fits is returned whole, where Cut would report a bounds error: 10 and
    // "abc" gives "abc", 3 and "hello" gives "hel".
    if (c >= 0 && s.size() <= static_cast<size_t>(c)) return TValue::String(s);
    // A negative length is out of bounds, as it always was for this function.
    return Cut(s, 0, c);
  });
  Add(m, "trim", {P::String}, false, [](Args a) { return Text(std::string(uni::TrimSpace(S(a, 0)))); });
  Add(m, "upper", {P::String}, false, [](Args a) { return Text(uni::Upper(S(a, 0))); });
  Add(m, "lower", {P::String}, false, [](Args a) { return Text(uni::Lower(S(a, 0))); });
  Add(m, "title", {P::String}, false, [](Args a) { return Text(text::Title(S(a, 0))); });
  Add(m, "untitle", {P::String}, false, [](Args a) { return Text(text::Untitle(S(a, 0))); });
  Add(m, "substr", {P::Int, P::Int, P::String}, false, [](Args a) -> Result<TValue> {
    int64_t start = I(a, 0), end = I(a, 1);
    const auto& s = S(a, 2);
    // A negative start means the beginning, but the end still has to pass Cut, so a negative end
    // is an error here.
    if (start < 0) return Cut(s, 0, end);
    // With a valid start, a negative or too large end means the end of the text: 2, -1 and "hello"
    // gives "llo". A start beyond the end still fails in Cut.
    if (end < 0 || static_cast<size_t>(end) > s.size()) return Cut(s, start, static_cast<int64_t>(s.size()));
    return Cut(s, start, end);
  });
  Add(m, "repeat", {P::Int, P::String}, false, [](Args a) { return Repeat(S(a, 1), I(a, 0)); });
  // Takes the cutset first and the text second; both spellings below share it.
  auto trim_all = [](Args a) { return Text(std::string(text::TrimCutset(S(a, 1), S(a, 0)))); };
  Add(m, "trimall", {P::String, P::String}, false, trim_all);
  Add(m, "trimAll", {P::String, P::String}, false, trim_all);
  Add(m, "trimSuffix", {P::String, P::String}, false, [](Args a) {
    std::string_view s = S(a, 1), x = S(a, 0);
    // Removes one occurrence at most: suffix "a" on "baa" leaves "ba". trimPrefix works the same
    // way at the front.
    if (s.ends_with(x)) s.remove_suffix(x.size());
    return Text(std::string(s));
  });
  Add(m, "trimPrefix", {P::String, P::String}, false, [](Args a) {
    std::string_view s = S(a, 1), x = S(a, 0);
    if (s.starts_with(x)) s.remove_prefix(x.size());
    return Text(std::string(s));
  });
  Add(m, "nospace", {P::String}, false, [](Args a) { return Text(text::DeleteWhiteSpace(S(a, 0))); });
  Add(m, "initials", {P::String}, false, [](Args a) { return Text(text::Initials(S(a, 0))); });
  Add(m, "randAlphaNum", {P::Int}, false, [](Args a) { return Random(I(a, 0), kAlphaNum); });
  Add(m, "randAlpha", {P::Int}, false, [](Args a) { return Random(I(a, 0), kLetters); });
  Add(m, "randAscii", {P::Int}, false, [](Args a) { return Random(I(a, 0), kAscii); });
  Add(m, "randNumeric", {P::Int}, false, [](Args a) { return Random(I(a, 0), kDigits); });
  Add(m, "swapcase", {P::String}, false, [](Args a) { return Text(text::SwapCase(S(a, 0))); });
  Add(m, "shuffle", {P::String}, false, [](Args a) { return Text(Shuffle(S(a, 0))); });
  Add(m, "snakecase", {P::String}, false, [](Args a) { return Text(text::SnakeCase(S(a, 0), '_')); });
  Add(m, "kebabcase", {P::String}, false, [](Args a) { return Text(text::SnakeCase(S(a, 0), '-')); });
  Add(m, "camelcase", {P::String}, false, [](Args a) { return Text(text::CamelCase(S(a, 0))); });
  Add(m, "wrap", {P::Int, P::String}, false, [](Args a) { return Wrapped(S(a, 1), I(a, 0), "\n", false); });
  // The arguments are width, line separator and text; unlike `wrap`, this sets wrap_long.
  Add(m, "wrapWith", {P::Int, P::String, P::String}, false,
      [](Args a) { return Wrapped(S(a, 2), I(a, 0), S(a, 1), true); });
  // An empty search string gives true here and in the two functions below.
  Add(m, "contains", {P::String, P::String}, false,
      [](Args a) -> Result<TValue> { return TValue::Bool(S(a, 1).find(S(a, 0)) != std::string::npos); });
  Add(m, "hasPrefix", {P::String, P::String}, false,
      [](Args a) -> Result<TValue> { return TValue::Bool(S(a, 1).starts_with(S(a, 0))); });
  Add(m, "hasSuffix", {P::String, P::String}, false,
      [](Args a) -> Result<TValue> { return TValue::Bool(S(a, 1).ends_with(S(a, 0))); });
  // Variadic: each value is turned into text and quoted separately, then joined by spaces.
  Add(m, "quote", {P::Any}, true,
      [](Args a) { return Joined(a, [](const TValue& v) { return text::GoQuote(Strval(v)); }); });
  Add(m, "squote", {P::Any}, true,
      [](Args a) { return Joined(a, [](const TValue& v) { return "'" + Strval(v) + "'"; }); });
  Add(m, "cat", {P::Any}, true, [](Args a) { return Joined(a, [](const TValue& v) { return Strval(v); }); });
  Add(m, "indent", {P::Int, P::String}, false, [](Args a) { return Indent(I(a, 0), S(a, 1), false); });
  Add(m, "nindent", {P::Int, P::String}, false, [](Args a) { return Indent(I(a, 0), S(a, 1), true); });
  // Called as old, new, text: "a", "b", "cat" gives "cbt".
  Add(m, "replace", {P::String, P::String, P::String}, false,
      [](Args a) { return ReplaceAll(S(a, 2), S(a, 0), S(a, 1)); });
  // Only a count of exactly 1 picks the first form; 0 and negative counts take the second.
  Add(m, "plural", {P::String, P::String, P::Int}, false,
      [](Args a) { return Text(I(a, 2) == 1 ? S(a, 0) : S(a, 1)); });
}

}  // namespace service::tmpl::funcs
