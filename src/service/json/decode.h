#pragma once
// Decoding records from JSON text with the platform's matching rules:
//   - a key fills the field whose key it equals, failing that the first field
//     whose key it equals when ASCII letter case is ignored; other keys are
//     skipped (but must still be well-formed JSON);
//   - null leaves a field as it is; a missing key leaves it empty;
//   - a value of the wrong JSON kind (text for an integer, a fraction or an
//     exponent for an integer, an object for a list, an integer out of range)
//     fails the whole document;
//   - every number inside an any-value (Value) becomes a double;
//   - objects and arrays nest at most kMaxDepth levels deep; a deeper
//     document fails with "exceeded max depth" before it costs more stack.
//
// Repeated keys cost no more than other members, and a thread's parsing
// workspace is given back after a document larger than kKeepWorkspaceBytes.
//
// A record decoder is a function bool(Reader&, simdjson::ondemand::value,
// Record&) built from Reader::Object and the field readers, e.g.
//
//   constexpr std::string_view kKeys[] = {"name", "value"};
//   bool ReadPair(json::Reader& r, json::JsonValue v, Pair& p) {
//     return r.Object(v, "Pair", kKeys, [&](int field, json::JsonValue fv) {
//       return field == 0 ? r.String(fv, p.Name) : r.String(fv, p.Value);
//     });
//   }
//   Result<Pair> DecodePair(std::string_view text) {
//     return json::Decode<Pair>(text, "Pair", ReadPair);
//   }
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "service/base/error.h"
#include "service/base/value.h"

namespace service::json {

using JsonValue = simdjson::ondemand::value;

// Nesting of objects and arrays allowed in one document (the root counts as
// one level).
inline constexpr int kMaxDepth = 10000;
// A thread keeps its parsing workspace between documents up to this size.
inline constexpr std::size_t kKeepWorkspaceBytes = std::size_t{1} << 20;

// Bytes the calling thread's parsing workspace holds now (for tests and
// memory figures).
std::size_t ThreadWorkspaceBytes();

// Keeps the calling thread's workspace, whatever its size, while it lives:
// decoding one large text into two forms then reuses the buffers of the first
// pass instead of giving them back and faulting fresh ones in. The workspace
// is given back as usual when the outermost one ends.
//
//   {
//     json::KeepWorkspace keep;
//     auto typed = DecodeCache(text);
//     auto maps = DecodeCacheM(text);
//   }
class KeepWorkspace {
 public:
  KeepWorkspace();
  ~KeepWorkspace();
  KeepWorkspace(const KeepWorkspace&) = delete;
  KeepWorkspace& operator=(const KeepWorkspace&) = delete;
};

// What failed and where, for callers that report the parts separately.
struct DecodeError {
  enum class Kind { Syntax, Type };
  Kind kind = Kind::Syntax;
  std::string expected;     // Type: the field's type, e.g. "int64", "[]Node"
  std::string got;          // Type: what the text holds, e.g. "string", "object", or
                            // "number 2.5" for a number a numeric field cannot hold
  std::string field;        // Type: path of field keys (and list indices, map keys),
                            // e.g. "settings.interval", "[1].uid"
  std::size_t offset = 0;   // byte offset in the document where the fault lies
  std::string message;      // Syntax: what is malformed

  // "cannot decode number 2.5 into settings.interval (int64) at offset 57"
  // or "invalid JSON at offset 3: ...".
  std::string Text() const;
};

// Index of the key in keys: exact match first, else the first entry equal to
// it ignoring ASCII letter case; -1 when none matches.
int MatchKey(std::string_view key, std::span<const std::string_view> keys);

class Reader {
 public:
  explicit Reader(const char* base) : base_(base) {}

  // Field readers: true on success, false with error() set otherwise. null
  // leaves a text, number or boolean unchanged and empties a map, list or
  // any-value.
  bool String(JsonValue v, std::string& out);
  bool Int64(JsonValue v, int64_t& out);
  bool Double(JsonValue v, double& out);
  bool Bool(JsonValue v, bool& out);
  bool Any(JsonValue v, Value& out);
  // A map of any-values; a second map for the same field adds to the first;
  // null makes it absent.
  bool Map(JsonValue v, SharedMap& out);
  // Checks a member that no field takes.
  bool Skip(JsonValue v);

  // Reads an object, calling on_field(index in keys, value) for each member
  // whose key matches; on_field returns false on failure.
  template <class F>
  bool Object(JsonValue v, std::string_view type_name, std::span<const std::string_view> keys,
              F&& on_field);
  // Reads an array into out (replacing it) with read_item(value, T&).
  template <class T, class F>
  bool List(JsonValue v, std::string_view type_name, std::vector<T>& out, F&& read_item);

  // Records a wrong-kind error for v (expected names the field's type).
  bool TypeError(JsonValue v, std::string_view expected);
  // Records a wrong-kind error with the kind already named.
  bool TypeErrorAt(std::string got, std::string_view expected, const char* where);
  // Records a malformed-text error.
  bool SyntaxError(simdjson::error_code code, const char* where = nullptr);

  const DecodeError& error() const { return error_; }
  // The parser's code of the last malformed-text error.
  simdjson::error_code code() const { return code_; }
  const char* base() const { return base_; }

  // Enters one more level of nesting at v; false, with the error set, past
  // kMaxDepth. Every successful Enter is paired with a Leave, which a Level
  // does when it goes:
  //   if (!r.Enter(v)) return false;
  //   Reader::Level level{r};
  bool Enter(JsonValue v);
  void Leave() { --depth_; }
  struct Level {
    Reader& r;
    ~Level() { r.Leave(); }
  };

 private:
  // Returns 1 when v is null (consumed), 0 when not, -1 on error.
  int CheckNull(JsonValue v, simdjson::ondemand::json_type type);
  bool NumberKnown(JsonValue v, double& out);
  // Reads a value that is not an array or an object.
  bool Scalar(JsonValue v, simdjson::ondemand::json_type type, Value& out);
  // Reads the members of the object v into map (a repeated key: the last wins).
  bool Members(JsonValue v, ValueMap& map);
  void PrefixField(std::string_view key);
  void PrefixIndex(std::size_t index);

  const char* base_;
  DecodeError error_;
  simdjson::error_code code_ = simdjson::SUCCESS;
  int depth_ = 0;
  // The maps this reader made for record fields, writable, by field: a
  // repeated key adds to its field's map in place instead of copying it.
  std::unordered_map<const SharedMap*, std::shared_ptr<ValueMap>> field_maps_;
};

template <class F>
bool Reader::Object(JsonValue v, std::string_view type_name,
                    std::span<const std::string_view> keys, F&& on_field) {
  simdjson::ondemand::json_type type;
  if (auto e = v.type().get(type)) return SyntaxError(e);
  if (int n = CheckNull(v, type); n != 0) return n > 0;
  if (type != simdjson::ondemand::json_type::object) return TypeError(v, type_name);
  if (!Enter(v)) return false;
  Level level{*this};
  simdjson::ondemand::object object;
  if (auto e = v.get_object().get(object)) return SyntaxError(e);
  for (auto member : object) {
    simdjson::ondemand::field field;
    if (auto e = std::move(member).get(field)) return SyntaxError(e);
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return SyntaxError(e);
    const int index = MatchKey(key, keys);
    if (index < 0) {
      if (!Skip(field.value())) return false;
      continue;
    }
    if (!on_field(index, field.value())) {
      PrefixField(keys[static_cast<std::size_t>(index)]);  // the field's own key, whatever the case
      return false;
    }
  }
  return true;
}

template <class T, class F>
bool Reader::List(JsonValue v, std::string_view type_name, std::vector<T>& out, F&& read_item) {
  simdjson::ondemand::json_type type;
  if (auto e = v.type().get(type)) return SyntaxError(e);
  if (int n = CheckNull(v, type); n != 0) {
    if (n > 0) out.clear();  // null empties a list
    return n > 0;
  }
  if (type != simdjson::ondemand::json_type::array) return TypeError(v, type_name);
  if (!Enter(v)) return false;
  Level level{*this};
  simdjson::ondemand::array array;
  if (auto e = v.get_array().get(array)) return SyntaxError(e);
  std::vector<T> items;
  for (auto element : array) {
    JsonValue item;
    if (auto e = std::move(element).get(item)) return SyntaxError(e);
    T decoded{};
    if (!read_item(item, decoded)) {
      PrefixIndex(items.size());
      return false;
    }
    items.push_back(std::move(decoded));
  }
  out = std::move(items);
  return true;
}

namespace detail {
using RootReader = bool (*)(Reader&, JsonValue, void* context);
// Parses text and hands its root to read_root; a null root reads nothing.
Error DecodeRoot(std::string_view text, std::string_view type_name, RootReader read_root,
                 void* context, DecodeError* detail);
}  // namespace detail

// Decodes one document into a T with read(Reader&, JsonValue, T&). On failure
// the error text is DecodeError::Text(); detail, when given, gets the parts.
template <class T, class F>
Result<T> Decode(std::string_view text, std::string_view type_name, F&& read,
                 DecodeError* detail = nullptr) {
  struct Context {
    std::remove_reference_t<F>* read;
    T out;
  } context{&read, T{}};
  Error err = detail::DecodeRoot(
      text, type_name,
      [](Reader& r, JsonValue root, void* c) {
        auto* ctx = static_cast<Context*>(c);
        ctx->out = T{};  // a retried document starts from scratch
        return (*ctx->read)(r, root, ctx->out);
      },
      &context, detail);
  if (err) return err;
  return std::move(context.out);
}

}  // namespace service::json
