#pragma once
// Id conversion of documents read from MongoDB, so that callers see "id"
// where the database keeps "_id":
//   - a top-level "_id" holding an embedded document (a grouping result) is
//     flattened: its members become top-level members;
//   - an "_id" holding an object id, at any depth, becomes "id" (replacing an
//     existing "id");
//   - embedded documents and lists are converted throughout; an embedded
//     document under "_id" below the top level is converted, not flattened.
// Object ids stay object ids; how they are written out is the caller's business.
//
//   mongo::Document doc = ...;   // {"_id": ObjectId(X), "tags": [{"_id": ObjectId(Y)}]}
//   restful::ConvertKeyID(doc);  // {"id": ObjectId(X), "tags": [{"id": ObjectId(Y)}]}
#include "service/base/error.h"
#include "service/db/mongo/document.h"

namespace service::restful {

// Converts the document in place; the error is always empty.
Error ConvertKeyID(db::mongo::Document& doc);
// Converts an embedded document in place and returns it.
db::mongo::Document& ConvertPrimitiveMapToID(db::mongo::Document& doc);
// A converted copy of the list, same length and order.
db::mongo::Array ConvertPrimitiveAToID(const db::mongo::Array& list);

}  // namespace service::restful
