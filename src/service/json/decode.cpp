// JSON text to Values and records, on simdjson's on-demand parser.
#include "service/json/decode.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "service/base/prefault.h"
#include "service/json/json.h"
#include "service/json/utf8.h"

namespace service::json {
namespace od = simdjson::ondemand;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when s is a number as JSON's grammar writes one; tells a number that
// does not fit its field (a type error) from a malformed one.
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view KindName(od::json_type type) {
  switch (type) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "value";
}

// The input copied into a buffer with the padding the parser reads past the
// end, and the parser; one per thread, reused across documents.
class Workspace {
 public:
  // Copies text in; invalid UTF-8 is replaced by U+FFFD when asked.
  void Load(std::string_view text, bool replace_invalid_utf8) {
    std::string sanitized;
    if (replace_invalid_utf8) {
      sanitized.reserve(text.size() + 8);
      for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8::ValidSequenceLength(text, i);
        if (n == 0) {
          sanitized += "\xEF\xBF\xBD";
          ++i;
        } else {
          sanitized.append(text, i, n);
          i += n;
        }
      }
      text = sanitized;
    }
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (need > capacity_) {
      buffer_.reset();  // the old one is not needed while the new one fills
      buffer_ = std::make_unique_for_overwrite<char[]>(need);
      if (need > kKeepWorkspaceBytes) Prefault(buffer_.get(), need);
      capacity_ = need;
    }
    std::memcpy(buffer_.get(), text.data(), text.size());
    std::memset(buffer_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    size_ = text.size();
  }

  simdjson::error_code Iterate(od::document& doc) {
    // The parser's own nesting bound (1024 unless told) must lie past ours,
    // or a build with its checks on stops at 1024.
    constexpr std::size_t kParserDepth = kMaxDepth + 8;
    if (parser_.max_depth() != kParserDepth || parser_.capacity() < size_) {
      if (auto e = parser_.allocate(std::max(size_, parser_.capacity()), kParserDepth)) return e;
    }
    return parser_.iterate(buffer_.get(), size_, capacity_).get(doc);
  }
  const char* data() const { return buffer_.get(); }

  // What the buffer and the parser hold.
  std::size_t Bytes() const {
    // The parser keeps its index and string buffer at about six bytes per
    // byte of capacity.
    return capacity_ + parser_.capacity() * 6;
  }
  // Gives the memory of an outsized document back (to the system, too).
  void ReleaseIfOutsized() {
    if (capacity_ <= kKeepWorkspaceBytes + simdjson::SIMDJSON_PADDING &&
        parser_.capacity() <= kKeepWorkspaceBytes) {
      return;
    }
    parser_ = od::parser();
    buffer_.reset();
    capacity_ = size_ = 0;
    ::malloc_trim(0);
  }

 private:
  od::parser parser_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

Workspace& ThreadWorkspace() {
  thread_local Workspace shared;
  return shared;
}

// Live KeepWorkspace objects on this thread.
thread_local int t_keep_workspace = 0;

// Hands out the thread's workspace, or a fresh one for a decode nested in
// another on the same thread. The thread's workspace keeps its memory for the
// next document unless this one was outsized.
class WorkspaceLease {
 public:
  WorkspaceLease() {
    if (in_use_) {
      own_ = std::make_unique<Workspace>();
      ws_ = own_.get();
    } else {
      ws_ = &ThreadWorkspace();
      in_use_ = true;
      holds_shared_ = true;
    }
  }
  ~WorkspaceLease() {
    if (!holds_shared_) return;
    if (t_keep_workspace == 0) ws_->ReleaseIfOutsized();
    in_use_ = false;
  }
  static bool InUse() { return in_use_; }
  WorkspaceLease(const WorkspaceLease&) = delete;
  WorkspaceLease& operator=(const WorkspaceLease&) = delete;
  Workspace& operator*() { return *ws_; }
  Workspace* operator->() { return ws_; }

 private:
  static thread_local bool in_use_;
  std::unique_ptr<Workspace> own_;
  Workspace* ws_ = nullptr;
  bool holds_shared_ = false;
};
thread_local bool WorkspaceLease::in_use_ = false;

// Parses text in the workspace, retrying once with invalid UTF-8 replaced (as
// the platform's decoder accepts it inside strings).
simdjson::error_code Open(Workspace& ws, std::string_view text, od::document& doc) {
  ws.Load(text, false);
  auto e = ws.Iterate(doc);
  if (e == simdjson::UTF8_ERROR) {
    ws.Load(text, true);
    e = ws.Iterate(doc);
  }
  return e;
}

// Anything after the root value is an error.
bool CheckTrailing(Reader& r, od::document& doc) {
  const char* where = nullptr;
  if (doc.current_location().get(where) == simdjson::SUCCESS) {
    return r.SyntaxError(simdjson::TRAILING_CONTENT, where);
  }
  return true;
}

// Reads a scalar root document as a Value; root scalars cannot be handed out
// as on-demand values.
bool ReadScalarRoot(Reader& r, od::document& doc, od::json_type type, Value& out) {
  std::string_view token;
  if (doc.raw_json_token().get(token)) token = {};
  const char* where = token.data();
  switch (type) {
    case od::json_type::null: {
      bool is_null = false;
      if (doc.is_null().get(is_null) || !is_null) return r.SyntaxError(simdjson::N_ATOM_ERROR, where);
      out = Value();
      return true;
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = doc.get_bool().get(b)) return r.SyntaxError(e, where);
      out = Value(b);
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = doc.get_string().get(s)) return r.SyntaxError(e, where);
      out = Value(s);
      return true;
    }
    case od::json_type::number: {
      double d;
      if (auto e = doc.get_double().get(d)) {
        const std::string_view number = Trim(token);
        if (e != simdjson::TRAILING_CONTENT && IsJsonNumber(number)) {
          return r.TypeErrorAt("number " + std::string(number), "float64", where);
        }
        return r.SyntaxError(e, where);
      }
      out = Value(d);
      return true;
    }
    default:
      return r.SyntaxError(simdjson::TAPE_ERROR, where);
  }
}

}  // namespace

std::string DecodeError::Text() const {
  if (kind == Kind::Syntax) {
    return "invalid JSON at offset " + std::to_string(offset) + ": " + message;
  }
  std::string text = "cannot decode " + got + " into ";
  text += field.empty() ? std::string("value") : "field \"" + field + "\"";
  text += " of type " + expected + " at offset " + std::to_string(offset);
  return text;
}

std::size_t ThreadWorkspaceBytes() { return ThreadWorkspace().Bytes(); }

KeepWorkspace::KeepWorkspace() { ++t_keep_workspace; }

KeepWorkspace::~KeepWorkspace() {
  if (--t_keep_workspace == 0 && !WorkspaceLease::InUse()) ThreadWorkspace().ReleaseIfOutsized();
}

bool Reader::Enter(JsonValue v) {
  if (++depth_ <= kMaxDepth) return true;
  --depth_;
  code_ = simdjson::DEPTH_ERROR;
  error_ = DecodeError{};
  error_.kind = DecodeError::Kind::Syntax;
  error_.message = "exceeded max depth";
  const char* where = Trim(v.raw_json_token()).data();
  error_.offset = where && where >= base_ ? static_cast<std::size_t>(where - base_) : 0;
  return false;
}

int MatchKey(std::string_view key, std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (EqualFold(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

bool Reader::TypeErrorAt(std::string got, std::string_view expected, const char* where) {
  error_ = DecodeError{};
  error_.kind = DecodeError::Kind::Type;
  error_.got = std::move(got);
  error_.expected = std::string(expected);
  error_.offset = where && where >= base_ ? static_cast<std::size_t>(where - base_) : 0;
  return false;
}

bool Reader::TypeError(JsonValue v, std::string_view expected) {
  od::json_type type = od::json_type::null;
  (void)v.type().get(type);
  // A number that is the wrong kind altogether is named without its text;
  // one that does not fit a numeric field is (see Int64, NumberKnown).
  return TypeErrorAt(std::string(KindName(type)), expected, Trim(v.raw_json_token()).data());
}

bool Reader::SyntaxError(simdjson::error_code code, const char* where) {
  code_ = code;
  error_ = DecodeError{};
  error_.kind = DecodeError::Kind::Syntax;
  error_.message = simdjson::error_message(code);
  error_.offset = where && where >= base_ ? static_cast<std::size_t>(where - base_) : 0;
  return false;
}

void Reader::PrefixField(std::string_view key) {
  if (error_.kind != DecodeError::Kind::Type) return;
  std::string path(key);
  if (!error_.field.empty() && error_.field.front() != '[') path += '.';
  error_.field = path + error_.field;
}

void Reader::PrefixIndex(std::size_t index) {
  if (error_.kind != DecodeError::Kind::Type) return;
  std::string path = "[" + std::to_string(index) + "]";
  if (!error_.field.empty() && error_.field.front() != '[') path += '.';
  error_.field = path + error_.field;
}

int Reader::CheckNull(JsonValue v, od::json_type type) {
  if (type != od::json_type::null) return 0;
  bool is_null = false;
  if (v.is_null().get(is_null) || !is_null) {
    SyntaxError(simdjson::N_ATOM_ERROR, Trim(v.raw_json_token()).data());
    return -1;
  }
  return 1;
}

// The scalar readers check the kind first; the text of the value is looked at
// only to report an error.

bool Reader::String(JsonValue v, std::string& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return SyntaxError(e);
  if (int n = CheckNull(v, type); n != 0) return n > 0;
  if (type != od::json_type::string) return TypeError(v, "string");
  std::string_view s;
  if (auto e = v.get_string().get(s)) return SyntaxError(e, v.raw_json_token().data());
  out.assign(s);
  return true;
}

bool Reader::Int64(JsonValue v, int64_t& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return SyntaxError(e);
  if (int n = CheckNull(v, type); n != 0) return n > 0;
  if (type != od::json_type::number) return TypeError(v, "int64");
  int64_t x;
  if (auto e = v.get_int64().get(x)) {
    // A fraction, an exponent or a value out of range does not fit.
    const std::string_view token = Trim(v.raw_json_token());
    if (IsJsonNumber(token)) return TypeErrorAt("number " + std::string(token), "int64", token.data());
    return SyntaxError(e, token.data());
  }
  out = x;
  return true;
}

bool Reader::NumberKnown(JsonValue v, double& out) {
  double d;
  if (auto e = v.get_double().get(d)) {
    // Only a magnitude beyond the double range gets here with valid text.
    const std::string_view token = Trim(v.raw_json_token());
    if (IsJsonNumber(token)) return TypeErrorAt("number " + std::string(token), "float64", token.data());
    return SyntaxError(e, token.data());
  }
  out = d;
  return true;
}

bool Reader::Double(JsonValue v, double& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return SyntaxError(e);
  if (int n = CheckNull(v, type); n != 0) return n > 0;
  if (type != od::json_type::number) return TypeError(v, "float64");
  return NumberKnown(v, out);
}

bool Reader::Bool(JsonValue v, bool& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return SyntaxError(e);
  if (int n = CheckNull(v, type); n != 0) return n > 0;
  if (type != od::json_type::boolean) return TypeError(v, "bool");
  bool b;
  if (auto e = v.get_bool().get(b)) return SyntaxError(e, v.raw_json_token().data());
  out = b;
  return true;
}

bool Reader::Scalar(JsonValue v, od::json_type type, Value& out) {
  switch (type) {
    case od::json_type::null:
      if (CheckNull(v, type) < 0) return false;
      out = Value();
      return true;
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return SyntaxError(e, v.raw_json_token().data());
      out = Value(b);
      return true;
    }
    case od::json_type::number: {
      double d = 0;
      if (!NumberKnown(v, d)) return false;
      out = Value(d);
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return SyntaxError(e, v.raw_json_token().data());
      out = Value(s);
      return true;
    }
    default:
      return SyntaxError(simdjson::TAPE_ERROR);
  }
}

namespace {

// An array or object that Reader::Any has opened and not yet finished.
struct OpenContainer {
  bool array = true;
  od::array_iterator next, end;       // array
  od::object_iterator next_member, end_member;  // object
  std::string_view key;               // the member being read
  ValueList list;
  ValueMap map;

  // Takes the value just read and moves on to the next one.
  void Add(Value v) {
    if (array) {
      list.push_back(std::move(v));
      ++next;
      return;
    }
    // Keys often come in order: then the new entry goes at the end at once.
    if (map.empty() || map.rbegin()->first < key) {
      map.emplace_hint(map.end(), key, std::move(v));
    } else {
      map.insert_or_assign(std::string(key), std::move(v));  // a repeated key: the last wins
    }
    ++next_member;
  }
};

}  // namespace

// Nested arrays and objects are read with a stack of their own rather than
// by recursion, so a document as deep as the limit costs heap, not stack.
bool Reader::Any(JsonValue v, Value& out) {
  std::vector<OpenContainer> open;
  struct LeaveAll {  // the levels still open when reading stops
    Reader& r;
    std::vector<OpenContainer>& open;
    ~LeaveAll() {
      for (size_t i = 0; i < open.size(); ++i) r.Leave();
    }
  } leave_all{*this, open};

  // Reads a scalar into value, or opens a container on the stack.
  Value value;
  auto read = [&](JsonValue x) -> bool {
    od::json_type type;
    if (auto e = x.type().get(type)) return SyntaxError(e);
    if (type != od::json_type::array && type != od::json_type::object) return Scalar(x, type, value);
    if (!Enter(x)) return false;
    OpenContainer c;
    c.array = type == od::json_type::array;
    simdjson::error_code e = simdjson::SUCCESS;
    if (c.array) {
      od::array a;
      e = x.get_array().get(a);
      if (!e) e = a.begin().get(c.next);
      if (!e) e = a.end().get(c.end);
    } else {
      od::object o;
      e = x.get_object().get(o);
      if (!e) e = o.begin().get(c.next_member);
      if (!e) e = o.end().get(c.end_member);
    }
    if (e) {
      Leave();
      return SyntaxError(e);
    }
    open.push_back(std::move(c));
    return true;
  };
  // On failure the path of the value that failed is the one through every
  // container still open, innermost last.
  auto failed = [&] {
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if (it->array) {
        PrefixIndex(it->list.size());
      } else {
        PrefixField(it->key);
      }
    }
    return false;
  };

  const size_t depth = open.size();
  if (!read(v)) return false;
  if (open.size() == depth) {
    out = std::move(value);
    return true;
  }
  while (true) {
    OpenContainer& c = open.back();
    JsonValue item;
    bool more;
    if (c.array) {
      more = c.next != c.end;
      if (more) {
        if (auto e = (*c.next).get(item)) return SyntaxError(e) || failed();
      }
    } else {
      more = c.next_member != c.end_member;
      if (more) {
        od::field field;
        if (auto e = (*c.next_member).get(field)) return SyntaxError(e) || failed();
        if (auto e = field.unescaped_key().get(c.key)) return SyntaxError(e) || failed();
        item = field.value();
      }
    }
    if (!more) {
      Value done = c.array ? Value(std::move(c.list)) : Value(std::move(c.map));
      open.pop_back();
      Leave();
      if (open.empty()) {
        out = std::move(done);
        return true;
      }
      open.back().Add(std::move(done));
      continue;
    }
    const size_t before = open.size();
    if (!read(item)) return failed();
    if (open.size() == before) open.back().Add(std::move(value));
  }
}

bool Reader::Map(JsonValue v, SharedMap& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return SyntaxError(e);
  if (int n = CheckNull(v, type); n != 0) {
    if (n > 0) out = nullptr;
    return n > 0;
  }
  if (type != od::json_type::object) return TypeError(v, "map");
  // A second map for the field adds to the first: in place when this reader
  // made the map the field holds, so a key repeated n times costs n reads,
  // not n copies of a growing map.
  auto& own = field_maps_[&out];
  if (!own || own.get() != out.get()) {
    own = out ? std::make_shared<ValueMap>(*out) : std::make_shared<ValueMap>();
    out = own;
  }
  return Members(v, *own);
}

bool Reader::Members(JsonValue v, ValueMap& map) {
  if (!Enter(v)) return false;
  Level level{*this};
  od::object object;
  if (auto e = v.get_object().get(object)) return SyntaxError(e);
  for (auto member : object) {
    od::field field;
    if (auto e = std::move(member).get(field)) return SyntaxError(e);
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return SyntaxError(e);
    Value decoded;
    if (!Any(field.value(), decoded)) {
      PrefixField(key);
      return false;
    }
    // Keys often come in order: then the new entry goes at the end at once.
    if (map.empty() || map.rbegin()->first < key) {
      map.emplace_hint(map.end(), key, std::move(decoded));
    } else {
      map.insert_or_assign(std::string(key), std::move(decoded));  // a repeated key: the last wins
    }
  }
  return true;
}

bool Reader::Skip(JsonValue v) {
  Value ignored;
  return Any(v, ignored);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at s[i] (s[i] is the backslash), or -1.
int EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Copies text with every \u escape of an unpaired surrogate replaced by
// \ufffd (same length, so offsets stay true); false when there is none.
// The platform's decoders accept such escapes as U+FFFD; the parser here
// rejects them.
bool ReplaceLoneSurrogates(std::string_view text, std::string& out) {
  out.assign(text);
  bool changed = false;
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const int unit = EscapedUnit(out, i);
      if (unit < 0) {
        ++i;  // a one-character escape
        continue;
      }
      const bool high = unit >= 0xD800 && unit <= 0xDBFF;
      const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
      if (high) {
        const int next = EscapedUnit(out, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 11;  // a valid pair
          continue;
        }
      }
      if (high || low) {
        out.replace(i, 6, "\\ufffd");
        changed = true;
      }
      i += 5;
    }
  }
  return changed;
}

// Parses text and runs body(reader, document); on failure error holds why.
// A string the parser rejects for an unpaired surrogate escape is retried
// once with the escape replaced, so body must start from scratch each call.
template <class Body>
bool RunOnText(std::string_view text, Body&& body, DecodeError& error) {
  // The on-demand parser reads a scalar root followed by white space as
  // trailing content; trailing white space never matters, so drop it here
  // (offsets of errors stay those of the caller's text).
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  WorkspaceLease ws;
  std::string patched;
  for (int attempt = 0;; ++attempt) {
    od::document doc;
    const auto e = Open(*ws, text, doc);
    Reader r(ws->data());
    const bool ok = e ? r.SyntaxError(e) : body(r, doc);
    if (ok) return true;
    error = r.error();
    if (attempt == 0 && r.code() == simdjson::STRING_ERROR && ReplaceLoneSurrogates(text, patched)) {
      text = patched;
      continue;
    }
    return false;
  }
}

// The root as an on-demand value, or false with the reader's error set.
bool RootValue(Reader& r, od::document& doc, JsonValue& root) {
  if (auto e = doc.get_value().get(root)) return r.SyntaxError(e);
  return true;
}

}  // namespace

namespace detail {

Error DecodeRoot(std::string_view text, std::string_view type_name, RootReader read_root,
                 void* context, DecodeError* detail) {
  DecodeError error;
  const bool ok = RunOnText(
      text,
      [&](Reader& r, od::document& doc) {
        od::json_type type;
        if (auto e = doc.type().get(type)) return r.SyntaxError(e);
        if (type == od::json_type::object || type == od::json_type::array) {
          JsonValue root;
          return RootValue(r, doc, root) && read_root(r, root, context) && CheckTrailing(r, doc);
        }
        // A scalar is well-formed or not first; a null root decodes to nothing.
        Value scalar;
        if (!ReadScalarRoot(r, doc, type, scalar)) return false;
        if (type == od::json_type::null) return true;
        std::string_view token;
        if (doc.raw_json_token().get(token)) token = {};
        return r.TypeErrorAt(std::string(KindName(type)), type_name, Trim(token).data());
      },
      error);
  if (ok) return Error();
  if (detail) *detail = error;
  return Error(error.Text());
}

}  // namespace detail

Result<Value> Parse(std::string_view text) {
  DecodeError error;
  Value out;
  const bool ok = RunOnText(
      text,
      [&](Reader& r, od::document& doc) {
        out = Value();
        od::json_type type;
        if (auto e = doc.type().get(type)) return r.SyntaxError(e);
        if (type == od::json_type::object || type == od::json_type::array) {
          JsonValue root;
          return RootValue(r, doc, root) && r.Any(root, out) && CheckTrailing(r, doc);
        }
        return ReadScalarRoot(r, doc, type, out);
      },
      error);
  if (!ok) return Error(error.Text());
  return out;
}

}  // namespace service::json
