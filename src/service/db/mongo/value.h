#pragma once
// BSON documents to the project's JSON value type (service/base/value.h):
//   object id  -> its 24 hex digits, as text
//   date       -> RFC 3339 text in UTC with the milliseconds when not zero
//                 ("2024-03-01T08:00:00.25Z")
//   int32, int64, double -> number (an int64 beyond 2^53 loses precision)
//   decimal128 -> its text; binary -> standard base64 text
//   timestamp  -> number of seconds; regex -> "/pattern/options"
//   document   -> map (a repeated member name keeps its last value); array -> list
//
//   auto cursor = mongo::Database->Aggregate("node", pipeline, opts);
//   while (cursor->Next()) {
//     auto doc = cursor->Decode();
//     if (!doc) return doc.error();
//     service::Value v = mongo::ToValue(*doc);
//   }
#include <string>

#include "service/base/value.h"
#include "service/db/mongo/document.h"

namespace service::db::mongo {

Value ToValue(const BsonValue& v);
Value ToValue(const Document& doc);
// The date text ToValue writes.
std::string FormatDate(DateTime d);

}  // namespace service::db::mongo
