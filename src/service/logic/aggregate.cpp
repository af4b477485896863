// Aggregations on the platform's MongoDB collections: the caller's pipeline
// with "allowDiskUse", under a deadline for the whole operation.
#include <chrono>

#include "service/db/mongo/mongo.h"
#include "service/logic/logic.h"
#include "service/restful-api/convert_id.h"

namespace service::logic {
namespace {

using std::chrono::seconds;
constexpr seconds kDeadline{10};
// Node documents are large and many: ten times as long.
constexpr seconds kNodeDeadline{100};

// Runs the pipeline and decodes each document with decode(Document) ->
// Result<T>. A failed aggregate or decode is the error; a read that fails
// later (a lost connection, the deadline) ends the list without one.
template <class T, class Decode>
Result<std::vector<T>> Aggregate(std::string_view collection, const mongo::Array& pipeline, seconds limit,
                                 Decode decode) {
  // With no database handle the call fails instead of giving an empty list, so "MongoDB is off"
  // and "nothing matched" stay distinct for the caller.
  auto database = mongo::Database;
  if (!database) return Error("mongo: MongoDB is not enabled");
  mongo::AggregateOptions options;
  // An absolute time taken before the query is sent, so the query and the reads of its cursor
  // share one budget: with a limit of 10 seconds, a query that takes 7 leaves 3 for reading.
  options.deadline = std::chrono::steady_clock::now() + limit;
  options.allow_disk_use = true;
  auto cursor = database->Aggregate(collection, pipeline, options);
  if (!cursor) return cursor.error();
  std::vector<T> out;
  while (cursor->Next()) {
    auto doc = cursor->Decode();
    if (!doc) return doc.error();
    // The document is moved in because decode takes it by value and may change it or hand it back.
    // An error here or from Decode drops the records gathered so far, so the caller gets the error
    // and no partial list.
    auto record = decode(std::move(*doc));
    if (!record) return record.error();
    out.push_back(std::move(*record));
  }
  return out;
}

// Wraps a record decoder, which takes its document by const reference, as the by-value callable
// that Aggregate is given. T is deduced from the function pointer, so callers name only the
// decoder.
template <class T>
auto Records(Result<T> (*decode)(const mongo::Document&)) {
  return [decode](mongo::Document doc) { return decode(doc); };
}

// The decode step for callers that want plain documents: ConvertKeyID works on this function's own
// copy, and the step itself never reports an error.
Result<mongo::Document> Converted(mongo::Document doc) {
  restful::ConvertKeyID(doc);
  return doc;
}

Result<std::vector<mongo::Document>> Documents(std::string_view collection, const mongo::Array& pipeline,
                                               seconds limit = kDeadline) {
  return Aggregate<mongo::Document>(collection, pipeline, limit, Converted);
}

}  // namespace

Result<std::vector<EventMongo>> EventLogic::FindByPipeline(const mongo::Array& pipeline) const {
  return Aggregate<EventMongo>("event", pipeline, kDeadline, Records(DecodeEventMongo));
}

Result<std::vector<EventHandlerMongo>> EventHandlerLogic::FindByPipeline(const mongo::Array& pipeline) const {
  // MongoDB collection names are case-sensitive, so this all-lower-case name and "systemVariable"
  // below must stay spelled exactly as they are.
  return Aggregate<EventHandlerMongo>("eventhandler", pipeline, kDeadline,
                                              Records(DecodeEventHandlerMongo));
}

Result<std::vector<ModelMongo>> ModelLogic::FindByPipeline(const mongo::Array& pipeline) const {
  return Aggregate<ModelMongo>("model", pipeline, kDeadline, Records(DecodeModelMongo));
}
// Gives the documents without decoding them into ModelMongo, so fields that a pipeline adds or
// computes are kept. FindByPipeline skips names its record lacks and fails on a value of the wrong
// type.
Result<std::vector<mongo::Document>> ModelLogic::FindBsonMByPipeline(const mongo::Array& pipeline) const {
  return Documents("model", pipeline);
}

Result<std::vector<NodeMongo>> NodeLogic::FindByPipeline(const mongo::Array& pipeline) const {
  return Aggregate<NodeMongo>("node", pipeline, kNodeDeadline, Records(DecodeNodeMongo));
}
Result<std::vector<mongo::Document>> NodeLogic::FindBsonMByPipeline(const mongo::Array& pipeline) const {
  // The limit has to be passed here: left out, Documents would fall back to kDeadline and stop
  // node reads after 10 seconds.
  return Documents("node", pipeline, kNodeDeadline);
}

Result<std::vector<RoleMongo>> RoleLogic::FindByPipeline(const mongo::Array& pipeline) const {
  return Aggregate<RoleMongo>("role", pipeline, kDeadline, Records(DecodeRoleMongo));
}
Result<std::vector<mongo::Document>> RoleLogic::FindBsonMByPipeline(const mongo::Array& pipeline) const {
  return Documents("role", pipeline);
}

Result<std::vector<SettingMongo>> SettingLogic::FindByPipeline(const mongo::Array& pipeline) const {
  return Aggregate<SettingMongo>("setting", pipeline, kDeadline, Records(DecodeSettingMongo));
}
Result<std::vector<mongo::Document>> SettingLogic::FindBsonMByPipeline(const mongo::Array& pipeline) const {
  return Documents("setting", pipeline);
}

Result<std::vector<SystemVariableMongo>> SystemVariableLogic::FindByPipeline(
    const mongo::Array& pipeline) const {
  return Aggregate<SystemVariableMongo>("systemVariable", pipeline, kDeadline,
                                                Records(DecodeSystemVariableMongo));
}
Result<std::vector<mongo::Document>> SystemVariableLogic::FindBsonMByPipeline(const mongo::Array& pipeline) const {
  return Documents("systemVariable", pipeline);
}

Result<std::vector<UserMongo>> UserLogic::FindByPipeline(const mongo::Array& pipeline) const {
  return Aggregate<UserMongo>("user", pipeline, kDeadline, Records(DecodeUserMongo));
}
Result<std::vector<mongo::Document>> UserLogic::FindBsonMByPipeline(const mongo::Array& pipeline) const {
  return Documents("user", pipeline);
}

}  // namespace service::logic
