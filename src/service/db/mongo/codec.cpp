#include "service/db/mongo/codec.h"

#include <bson/bson.h>

#include <cstring>
#include <memory>
#include <utility>

namespace service::db::mongo {
namespace {

// Owns a bson_t from bson_new_from_json (no template over bson_t: its
// alignment attribute would be dropped).
class BsonPtr {
 public:
  explicit BsonPtr(bson_t* b) : b_(b) {}
  BsonPtr(BsonPtr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&&) = delete;
  ~BsonPtr() {
    if (b_) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

Error DecodeInto(bson_iter_t* it, Document& out, int depth);
Error DecodeArray(bson_iter_t* it, Array& out, int depth);

Error DecodeValue(bson_iter_t* it, BsonValue& v, int depth) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: v = bson_iter_double(it); break;
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      v = std::string(s, len);
      break;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      if (depth >= kMaxDepth) return Error("bson: documents nested too deeply");
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return Error("bson: corrupt embedded document");
      if (bson_iter_type(it) == BSON_TYPE_DOCUMENT) {
        Document d;
        if (auto err = DecodeInto(&child, d, depth + 1)) return err;
        v = std::move(d);
      } else {
        Array a;
        if (auto err = DecodeArray(&child, a, depth + 1)) return err;
        v = std::move(a);
      }
      break;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &sub, &len, &data);
      v = Binary{static_cast<uint8_t>(sub), std::string(reinterpret_cast<const char*>(data), len)};
      break;
    }
    case BSON_TYPE_OID: {
      ObjectId id;
      std::memcpy(id.bytes.data(), bson_iter_oid(it)->bytes, 12);
      v = id;
      break;
    }
    case BSON_TYPE_BOOL: v = bson_iter_bool(it); break;
    case BSON_TYPE_DATE_TIME: v = DateTime{bson_iter_date_time(it)}; break;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      v = Regex{pattern ? pattern : "", options ? options : ""};
      break;
    }
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* s = bson_iter_code(it, &len);
      v = std::string(s, len);
      break;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(it, &len);
      v = std::string(s, len);
      break;
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t len = 0, scope_len = 0;
      const uint8_t* scope = nullptr;
      const char* s = bson_iter_codewscope(it, &len, &scope_len, &scope);
      v = std::string(s, len);
      break;
    }
    case BSON_TYPE_INT32: v = bson_iter_int32(it); break;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      v = Timestamp{t, i};
      break;
    }
    case BSON_TYPE_INT64: v = static_cast<int64_t>(bson_iter_int64(it)); break;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      v = Decimal128{text};
      break;
    }
    default: v = nullptr; break;  // undefined, null, min/max key, db pointer
  }
  return {};
}

Error DecodeArray(bson_iter_t* it, Array& out, int depth) {
  while (bson_iter_next(it)) {
    out.emplace_back();
    if (auto err = DecodeValue(it, out.back(), depth)) return err;
  }
  // bson_iter_next also stops on corrupt bytes, and then says where.
  return it->err_off != 0 ? Error("bson: corrupt document") : Error();
}

Error DecodeInto(bson_iter_t* it, Document& out, int depth) {
  while (bson_iter_next(it)) {
    uint32_t key_len = bson_iter_key_len(it);
    out.members().push_back(Member{std::string(bson_iter_key(it), key_len), BsonValue()});
    if (auto err = DecodeValue(it, out.members().back().value, depth)) return err;
  }
  return it->err_off != 0 ? Error("bson: corrupt document") : Error();
}

void AppendValue(bson_t* out, const char* key, int key_len, const BsonValue& v);

void AppendDoc(bson_t* out, const Document& doc) {
  for (const auto& m : doc) AppendValue(out, m.name.data(), static_cast<int>(m.name.size()), m.value);
}

void AppendArr(bson_t* out, const Array& array) {
  char buf[16];
  for (size_t i = 0; i < array.size(); ++i) {
    const char* key = nullptr;
    size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
    AppendValue(out, key, static_cast<int>(len), array[i]);
  }
}

void AppendValue(bson_t* out, const char* key, int key_len, const BsonValue& v) {
  using T = BsonValue::Type;
  switch (v.type()) {
    case T::Null: bson_append_null(out, key, key_len); break;
    case T::Bool: bson_append_bool(out, key, key_len, v.as_bool()); break;
    case T::Int32: bson_append_int32(out, key, key_len, v.as_int32()); break;
    case T::Int64: bson_append_int64(out, key, key_len, v.as_int64()); break;
    case T::Double: bson_append_double(out, key, key_len, v.as_double()); break;
    case T::String:
      bson_append_utf8(out, key, key_len, v.as_string().data(), static_cast<int>(v.as_string().size()));
      break;
    case T::ObjectId: {
      bson_oid_t oid;
      std::memcpy(oid.bytes, v.as_object_id().bytes.data(), 12);
      bson_append_oid(out, key, key_len, &oid);
      break;
    }
    case T::DateTime: bson_append_date_time(out, key, key_len, v.as_date_time().millis); break;
    case T::Timestamp:
      bson_append_timestamp(out, key, key_len, v.as_timestamp().seconds, v.as_timestamp().increment);
      break;
    case T::Binary:
      bson_append_binary(out, key, key_len, static_cast<bson_subtype_t>(v.as_binary().subtype),
                         reinterpret_cast<const uint8_t*>(v.as_binary().data.data()),
                         static_cast<uint32_t>(v.as_binary().data.size()));
      break;
    case T::Decimal128: {
      bson_decimal128_t dec;
      if (bson_decimal128_from_string(v.as_decimal128().text.c_str(), &dec)) {
        bson_append_decimal128(out, key, key_len, &dec);
      } else {
        bson_append_null(out, key, key_len);
      }
      break;
    }
    case T::Regex:
      bson_append_regex(out, key, key_len, v.as_regex().pattern.c_str(), v.as_regex().options.c_str());
      break;
    case T::Document: {
      bson_t child;
      bson_append_document_begin(out, key, key_len, &child);
      AppendDoc(&child, v.as_document());
      bson_append_document_end(out, &child);
      break;
    }
    case T::Array: {
      bson_t child;
      bson_append_array_begin(out, key, key_len, &child);
      AppendArr(&child, v.as_array());
      bson_append_array_end(out, &child);
      break;
    }
  }
}

Result<BsonPtr> FromJson(std::string_view json) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()),
                                 &error);
  if (b == nullptr) return Error(std::string("bson: ") + error.message);
  return BsonPtr(b);
}

}  // namespace

Result<Document> Decode(const bson_t* bson) {
  bson_iter_t it;
  if (!bson_iter_init(&it, bson)) return Error("bson: corrupt document");
  Document doc;
  if (auto err = DecodeInto(&it, doc, 0)) return err;
  return doc;
}

Result<Document> Decode(std::string_view bytes) {
  bson_t b;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
    return Error("bson: corrupt document");
  }
  return Decode(&b);
}

void AppendTo(bson_t* out, const Document& doc) { AppendDoc(out, doc); }
void AppendArrayTo(bson_t* out, const Array& array) { AppendArr(out, array); }

std::string Encode(const Document& doc) {
  bson_t b;
  bson_init(&b);
  AppendDoc(&b, doc);
  std::string out(reinterpret_cast<const char*>(bson_get_data(&b)), b.len);
  bson_destroy(&b);
  return out;
}

Result<Document> ParseJson(std::string_view json) {
  auto b = FromJson(json);
  if (!b) return b.error();
  return Decode(b->get());
}

Result<Array> ParseJsonArray(std::string_view json) {
  // Wrapped, so the reader sees a document whatever its version accepts.
  auto doc = ParseJson("{\"a\": " + std::string(json) + "}");
  if (!doc) return doc.error();
  const BsonValue* a = doc->find("a");
  if (a == nullptr || !a->is_array()) return Error("bson: not a JSON array");
  return a->as_array();
}

std::string ToJson(const Document& doc) {
  bson_t b;
  bson_init(&b);
  AppendDoc(&b, doc);
  size_t len = 0;
  char* text = bson_as_relaxed_extended_json(&b, &len);
  std::string out = text ? std::string(text, len) : std::string();
  bson_free(text);
  bson_destroy(&b);
  return out;
}

}  // namespace service::db::mongo
