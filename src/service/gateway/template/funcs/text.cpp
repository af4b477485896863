/*
 * Re-cases, shortens, wraps, trims and quotes text, handing back new strings or, for trimming, a
 * view into the input. Most functions walk the text by decoding a rune at a byte position and
 * moving on by its size, so an invalid byte comes out as U+FFFD unless raw bytes are copied.
 * SnakeCase has Tokenize split a name into lower-cased tokens, then decides from the neighbouring
 * tokens where connectors go. CamelCase works straight on the runes, while Abbreviate and Wrap
 * count bytes. No call leaves state behind for the next.
 */
#include "service/gateway/template/funcs/text.h"

#include <vector>

#include "service/gateway/template/funcs/case_class.h"
#include "service/gateway/template/funcs/unicode.h"

namespace service::tmpl::funcs::text {
namespace {

// CamelCase relies on this test. Tokenize takes its connectors from ClassifyForCase instead, so a
// change here does not reach SnakeCase.
bool IsConnector(char32_t r) { return r == ' ' || r == '_' || r == '-'; }

// A token of a name being re-cased: a run of letters forming one word, a run
// of digits, a run of symbols (a word of its own), one connector or one
// punctuation rune. The runes are lower-cased already.
struct Token {
  // Connector and Punct tokens hold exactly one rune, which is why SnakeCase may read runes[0] and
  // decide about each of them separately.
  enum Type { Word, Number, Symbols, Connector, Punct } type;
  std::u32string runes;
  // Also true for a caseless first letter, because Tokenize tests for "not upper-case" rather than
  // for lower case.
  bool lower_start = false;  // a word whose first letter is not upper-case
  bool starts_lower() const { return type == Word && lower_start; }
};

// Splits the runes in one pass from left to right. Each token covers the range [i, j) and the next
// one starts at j, so no rune is lost or used twice. Empty input gives no tokens.
std::vector<Token> Tokenize(const std::u32string& rs) {
  // Classes are worked out up front because the word rule looks ahead and steps back, which would
  // otherwise classify runes repeatedly.
  std::vector<CaseClass> cls(rs.size());
  for (size_t k = 0; k < rs.size(); ++k) cls[k] = ClassifyForCase(rs[k]);
  auto letter = [&](size_t k) { return cls[k] == CaseClass::Letter || cls[k] == CaseClass::Caseless; };
  auto upper = [&](size_t k) { return cls[k] == CaseClass::Letter && uni::IsUpper(rs[k]); };
  auto run_of = [&](size_t k, CaseClass c) {
    while (k < rs.size() && cls[k] == c) ++k;
    return k;
  };
  std::vector<Token> out;
  size_t i = 0;
  while (i < rs.size()) {
    // One rune is the default length. Connectors and punctuation keep it, and it guarantees that
    // the loop moves forward.
    size_t j = i + 1;
    Token::Type type = Token::Punct;
    switch (cls[i]) {
      case CaseClass::Letter:
      case CaseClass::Caseless:
        type = Token::Word;
        j = i;
        // A word is a run of capitals followed by a run of other letters. In "HTTPServer" the
        // capitals run to index 5, j steps back to 4, and the word is "http"; the next pass starts
        // at "S" and, with a single capital, goes on through "erver".
        if (upper(j)) {
          while (j < rs.size() && upper(j)) ++j;
          // "HTTPServer": the last capital of a run begins the next word.
          if (j - i > 1 && j < rs.size() && letter(j)) --j;
        }
        while (j < rs.size() && letter(j) && !upper(j)) ++j;
        break;
      case CaseClass::Number:
        type = Token::Number;
        j = run_of(i, CaseClass::Number);
        break;
      case CaseClass::Symbol:
        type = Token::Symbols;
        j = run_of(i, CaseClass::Symbol);
        break;
      case CaseClass::Connector:
        type = Token::Connector;
        break;
      case CaseClass::Punct:
        break;
    }
    Token t{type, rs.substr(i, j - i)};
    if (type == Token::Word) {
      // Recorded from the original runes, since the lower-casing below wipes out the difference
      // that SnakeCase needs for its number rule.
      t.lower_start = !upper(i);
      for (size_t k = i; k < j; ++k)
        if (upper(k)) t.runes[k - i] = uni::ToLower(rs[k]);
    }
    out.push_back(std::move(t));
    i = j;
  }
  return out;
}

}  // namespace

// The three dots count towards max_width. "hello world" with offset 0 and width 8 keeps 5 bytes
// and gives "hello...".
std::string Abbreviate(std::string_view s, int64_t offset, int64_t max_width) {
  const int64_t n = static_cast<int64_t>(s.size());
  if (n == 0 || max_width < 4) return std::string(s);
  if (n <= max_width) return std::string(s);
  if (offset > n) offset = n;
  // Pulls the offset back so that the tail fills the width. With 15 bytes, width 10 and offset 12,
  // only 3 bytes would remain, so the offset becomes 8 and the result is "..." plus the last 7
  // bytes.
  if (n - offset < max_width - 3) offset = n - (max_width - 3);
  if (offset <= 4) return std::string(s.substr(0, max_width - 3)) + "...";
  if (max_width < 7) return std::string(s);
  // Text is dropped at both ends. The remainder is longer than max_width - 3, and that width is at
  // least 4 here, so the inner call adds its own dots: the 26 letters with offset 5 and width 10
  // give "...fghi...".
  if (offset + max_width - 3 < n) return "..." + Abbreviate(s.substr(offset), 0, max_width - 3);
  return "..." + std::string(s.substr(n - (max_width - 3)));
}

std::optional<std::string> Wrap(std::string_view s, int64_t width, std::string_view newline, bool wrap_long,
                                size_t max_bytes) {
  if (s.empty()) return "";
  if (newline.empty()) newline = "\n";
  if (width < 1) width = 1;
  const size_t w = static_cast<size_t>(width);
  std::string out;
  size_t offset = 0;
  // offset does not pass s.size(), so the subtraction cannot wrap around.
  while (s.size() - offset > w) {
    // Stops a long job early; the test after the loop also covers the last piece.
    if (out.size() > max_bytes) return std::nullopt;
    // Spaces at the start of a line are dropped, which also means that a space found below lies
    // after at least one byte of text.
    if (s[offset] == ' ') {
      ++offset;
      continue;
    }
    // Looks at one byte more than the width, so a line that fills it exactly still breaks at the
    // space behind it: "abc def" at width 3 gives "abc" and "def".
    size_t space = s.substr(offset, w + 1).rfind(' ');
    if (space != std::string_view::npos) {
      out.append(s.substr(offset, space)).append(newline);
      offset += space + 1;
    } else if (wrap_long) {
      out.append(s.substr(offset, w)).append(newline);
      offset += w;
    } else {
      // The word is too long and may not be cut, so the line runs on to the next space, or to the
      // end of the text.
      size_t next = s.find(' ', offset + w);
      if (next == std::string_view::npos) {
        out.append(s.substr(offset));
        offset = s.size();
      } else {
        out.append(s.substr(offset, next - offset)).append(newline);
        offset = next + 1;
      }
    }
  }
  out.append(s.substr(offset));
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

// A rune is raised when the one before it is a separator, and prev starts as a space so that the
// first rune counts. ASCII punctuation separates but "_" and digits do not: "foo-bar_baz" becomes
// "Foo-Bar_baz".
std::string Title(std::string_view s) {
  auto separator = [](char32_t r) {
    if (r < 0x80) {
      bool alnum = (r >= '0' && r <= '9') || ((r | 0x20) >= 'a' && (r | 0x20) <= 'z') || r == '_';
      return !alnum;
    }
    if (uni::IsLetter(r) || uni::IsDigit(r)) return false;
    return uni::IsSpace(r);
  };
  std::string out;
  char32_t prev = ' ';
  for (size_t i = 0; i < s.size();) {
    auto d = uni::DecodeRune(s, i);
    uni::AppendRune(out, separator(prev) ? uni::ToTitle(d.rune) : d.rune);
    prev = d.rune;
    i += d.size;
  }
  return out;
}

// Unlike Title, only white space starts a word here, so "Foo-Bar Baz" becomes "foo-Bar baz".
std::string Untitle(std::string_view s) {
  std::string out;
  bool at_start = true;
  for (size_t i = 0; i < s.size();) {
    auto d = uni::DecodeRune(s, i);
    uni::AppendRune(out, at_start ? uni::ToLower(d.rune) : d.rune);
    at_start = uni::IsSpace(d.rune);
    i += d.size;
  }
  return out;
}

std::string SwapCase(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto d = uni::DecodeRune(s, i);
    char32_t r = d.rune;
    // Title-case digraphs need their own test because IsUpper and IsLower both refuse them.
    if (uni::IsUpper(r) || uni::IsTitle(r)) r = uni::ToLower(r);
    else if (uni::IsLower(r)) r = uni::ToUpper(r);
    uni::AppendRune(out, r);
    i += d.size;
  }
  return out;
}

std::string Initials(std::string_view s) {
  std::string out;
  bool at_start = true;
  for (size_t i = 0; i < s.size();) {
    auto d = uni::DecodeRune(s, i);
    if (uni::IsSpace(d.rune)) {
      at_start = true;
    } else if (at_start) {
      uni::AppendRune(out, d.rune);
      at_start = false;
    }
    i += d.size;
  }
  return out;
}

std::string DeleteWhiteSpace(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto d = uni::DecodeRune(s, i);
    // Copies the original bytes instead of encoding the rune again, so invalid bytes survive
    // unchanged.
    if (!uni::IsSpace(d.rune)) out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

// The result points into s, so the storage behind s must outlive it. Both ends are compared rune
// by rune, which keeps a multi-byte cutset character from matching part of another one.
std::string_view TrimCutset(std::string_view s, std::string_view cutset) {
  std::u32string cut = uni::ToRunes(cutset);
  auto in_cut = [&](char32_t r) { return cut.find(r) != std::u32string::npos; };
  size_t b = 0;
  while (b < s.size()) {
    auto d = uni::DecodeRune(s, b);
    if (!in_cut(d.rune)) break;
    b += d.size;
  }
  size_t e = s.size();
  while (e > b) {
    // Steps back over at most three continuation bytes, the most a UTF-8 rune can have, to find
    // where the last rune starts.
    size_t p = e - 1;
    while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && e - p < 4) --p;
    auto d = uni::DecodeRune(s, p);
    // The decoded rune does not end at e, so the last byte belongs to no valid rune and is judged
    // alone as U+FFFD.
    if (p + d.size != e) p = e - 1, d = {uni::kReplacement, 1};
    if (!in_cut(d.rune)) break;
    e = p;
  }
  return s.substr(b, e - b);
}

// Joins the tokens with the connector. "HTTPServer2xx" splits into "http", "server", "2" and "xx"
// and comes out as "http_server_2xx".
std::string SnakeCase(std::string_view s, char connector) {
  const std::vector<Token> toks = Tokenize(uni::ToRunes(s));
  std::string out;
  size_t i = 0;
  // Whether the last emitted token was a word, number or symbol that a
  // following word or symbol must be separated from ("a+b" -> "a_+_b").
  bool after_word = false;
  // Whether the last emitted rune was punctuation, or "_" and "-" kept after
  // it: those stay as they are ("a.-b" stays "a.-b", "a._ b" is "a.__b").
  bool after_punct = false;
  while (i < toks.size()) {
    const Token& t = toks[i];
    if (t.type == Token::Connector) {
      const char32_t r = t.runes[0];
      after_punct = after_punct && (r == '_' || r == '-');
      uni::AppendRune(out, after_punct ? r : static_cast<char32_t>(connector));
      after_word = false;
      ++i;
      continue;
    }
    after_punct = t.type == Token::Punct;
    if (t.type == Token::Punct) {
      uni::AppendRune(out, t.runes[0]);
      after_word = false;
      ++i;
      continue;
    }
    if (t.type == Token::Number) {
      bool next_lower = i + 1 < toks.size() && toks[i + 1].starts_lower();
      if (after_word && !next_lower) {
        // "Bld4Floor", "userID2", "a+1": the number ends the word before it.
        out += uni::FromRunes(t.runes);
        // after_word stays true, so the next word still gets its connector: "Bld4Floor" becomes
        // "bld4_floor".
        ++i;
        continue;
      }
      // "http2xx": the number begins a word of its own, with the lower-case
      // letters and numbers that follow it.
      if (after_word) out.push_back(connector);
      out += uni::FromRunes(t.runes);
      ++i;
      while (i < toks.size() && (toks[i].type == Token::Number || toks[i].starts_lower())) {
        out += uni::FromRunes(toks[i].runes);
        ++i;
      }
      after_word = true;
      continue;
    }
    // A word, or a run of symbols standing as one.
    if (after_word) out.push_back(connector);
    out += uni::FromRunes(t.runes);
    after_word = true;
    ++i;
  }
  return out;
}

// Upper-cases the first rune of each word and lower-cases capitals inside it, so "fooBAR" becomes
// "Foobar".
std::string CamelCase(std::string_view s) {
  const std::u32string rs = uni::ToRunes(s);
  std::string out;
  size_t i = 0;
  bool word_start = true;
  while (i < rs.size()) {
    if (IsConnector(rs[i])) {
      size_t j = i;
      while (j < rs.size() && IsConnector(rs[j])) ++j;
      // A run of connectors between words loses one; at either end it stays.
      size_t keep_end = (i == 0 || j == rs.size()) ? j : j - 1;
      // "foo_bar" loses its connector, "foo__bar" keeps one and becomes "Foo_Bar", and "_foo"
      // keeps its leading one.
      for (size_t k = i; k < keep_end; ++k) uni::AppendRune(out, rs[k]);
      i = j;
      word_start = true;
      continue;
    }
    char32_t r = rs[i];
    uni::AppendRune(out, word_start ? uni::ToUpper(r) : (uni::IsUpper(r) ? uni::ToLower(r) : r));
    word_start = false;
    ++i;
  }
  return out;
}

std::string GoQuote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto d = uni::DecodeRune(s, i);
    char32_t r = d.rune;
    // A size of 1 tells an undecodable byte from a real U+FFFD, which takes three bytes. The raw
    // byte is written, so 0xFF shows as \xff.
    if (r == uni::kReplacement && d.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    i += d.size;
    // The continue in these cases goes on with the outer loop; runes without a short escape break
    // out to the tests below.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r == ' ' || uni::IsPrint(r)) {
      uni::AppendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 15]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
    }
  }
  out += "\"";
  return out;
}

}  // namespace service::tmpl::funcs::text
