#pragma once
// Documents to and from BSON bytes and extended JSON text (libbson).
//
//   auto pipeline = ParseJsonArray(R"([{"$match": {"_id": {"$oid": "5f1e8c9b2a4d3c1b0e6f7a81"}}}])");
//   auto doc = Decode(bytes);            // Result<Document>
//   std::string json = ToJson(*doc);     // relaxed extended JSON, for logs and tests
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/db/mongo/document.h"

typedef struct _bson_t bson_t;

namespace service::db::mongo {

// Deeper nesting than this is refused when decoding.
inline constexpr int kMaxDepth = 128;

// One BSON document from its bytes.
Result<Document> Decode(std::string_view bytes);
Result<Document> Decode(const bson_t* bson);
std::string Encode(const Document& doc);
// Appends doc's members to an initialised bson_t.
void AppendTo(bson_t* out, const Document& doc);
// An array as a BSON document with the keys "0", "1", ...
void AppendArrayTo(bson_t* out, const Array& array);

// A document or an array from (canonical or relaxed) extended JSON.
Result<Document> ParseJson(std::string_view json);
Result<Array> ParseJsonArray(std::string_view json);
// Relaxed extended JSON.
std::string ToJson(const Document& doc);

}  // namespace service::db::mongo
