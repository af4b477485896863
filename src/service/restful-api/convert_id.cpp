/*
 * Renames or flattens "_id" members by walking a document recursively. ConvertKeyID handles the
 * top level, where an embedded "_id" is flattened; below it, ConvertValue sends documents and
 * lists to the other two functions, which call it back for their own members.
 */
#include "service/restful-api/convert_id.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace service::restful {
namespace {

using db::mongo::Array;
using db::mongo::BsonValue;
using db::mongo::Document;
using db::mongo::Member;

// An embedded document or list converted; anything else as it is.
void ConvertValue(BsonValue& v) {
  if (v.is_document()) {
    ConvertPrimitiveMapToID(v.as_document());
  } else if (v.is_array()) {
    v = ConvertPrimitiveAToID(v.as_array());
  }
}

}  // namespace

Error ConvertKeyID(Document& doc) {
  std::vector<Member> members = std::move(doc.members());
  doc = Document();
  // Members that "_id" brings up replace top-level members of the same name.
  std::set<std::string, std::less<>> from_id;
  // Names are collected first so the outcome does not depend on member order: {"a": 1, "_id":
  // {"a": 2, "b": 3}} gives {"a": 2, "b": 3}.
  for (const Member& m : members) {
    if (m.name != "_id") continue;
    if (m.value.is_document()) {
      for (const Member& sub : m.value.as_document()) from_id.insert(sub.name);
    } else if (m.value.is_object_id()) {
      from_id.insert("id");
    }
  }
  for (Member& m : members) {
    if (m.name == "_id" && m.value.is_document()) {
      for (Member& sub : m.value.as_document().members()) {
        ConvertValue(sub.value);
        doc.set(sub.name, std::move(sub.value));
      }
      continue;
    }
    if (m.name == "_id" && m.value.is_object_id()) {
      doc.set("id", std::move(m.value));
      continue;
    }
    // An "_id" of another type, such as a string, gets past the branches above and keeps its name.
    if (from_id.count(m.name) != 0) continue;
    ConvertValue(m.value);
    doc.set(m.name, std::move(m.value));
  }
  return Error();
}

Document& ConvertPrimitiveMapToID(Document& doc) {
  BsonValue* id = nullptr;
  for (Member& m : doc.members()) {
    if (m.name == "_id" && m.value.is_object_id()) {
      id = &m.value;
      continue;
    }
    ConvertValue(m.value);
  }
  // The rename waits until the loop is over, because erasing or setting members during it could
  // invalidate both the iteration and id.
  if (id != nullptr) {
    // Moved out first, since erase destroys the member id points to.
    BsonValue oid = std::move(*id);
    doc.erase("_id");
    doc.set("id", std::move(oid));
  }
  return doc;
}

Array ConvertPrimitiveAToID(const Array& list) {
  Array out;
  out.reserve(list.size());
  for (const BsonValue& v : list) {
    BsonValue copy = v;
    ConvertValue(copy);
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace service::restful
