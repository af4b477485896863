/*
 * Hands ConvertKeyID hand-built documents and checks what it left in them, since it changes its
 * argument in place: object ids under _id at several depths, a grouping result and a text _id.
 */
#include "service/restful-api/convert_id.h"

#include <gtest/gtest.h>

namespace service::restful {
namespace {

using db::mongo::Array;
using db::mongo::BsonValue;
using db::mongo::Document;
using db::mongo::ObjectId;

// Pads n with zeros to 24 hex digits, so Oid(10) ends in 00a; the 25th byte is for the terminator.
ObjectId Oid(int n) {
  char hex[25];
  std::snprintf(hex, sizeof hex, "%024x", n);
  return *ObjectId::FromHex(hex);
}

TEST(ConvertKeyID, ObjectIdsBecomeIdAtEveryDepthAndOtherValuesStay) {
  Document doc{{"_id", Oid(1)},
               {"id", "old"},
               {"name", "pump"},
               {"tags", Array{Document{{"_id", Oid(2)}, {"v", 1}}, Oid(3), Array{Document{{"_id", Oid(4)}}}}},
               {"device", Document{{"_id", Oid(5)}, {"inner", Document{{"_id", Document{{"k", Oid(6)}}}}}}}};
  EXPECT_FALSE(ConvertKeyID(doc));
  // At the top the old id gives way to the object id. The nested documents had no id, so theirs is
  // expected at the end.
  const Document want{
      {"id", Oid(1)},
      {"name", "pump"},
      {"tags", Array{Document{{"v", 1}, {"id", Oid(2)}}, Oid(3), Array{Document{{"id", Oid(4)}}}}},
      // Below the top an embedded "_id" document is converted, not flattened.
      {"device", Document{{"inner", Document{{"_id", Document{{"k", Oid(6)}}}}}, {"id", Oid(5)}}}};
  EXPECT_EQ(doc, want);
}

TEST(ConvertKeyID, AGroupingResultIsFlattenedAndItsMembersWinOverTopLevelOnes) {
  // type occurs on both levels, so the merge leaves three members: model, type and count.
  Document doc{{"type", "stale"}, {"_id", Document{{"model", Oid(7)}, {"type", "alarm"}}}, {"count", 3}};
  ConvertKeyID(doc);
  EXPECT_EQ(doc.find("_id"), nullptr);
  EXPECT_EQ(doc.find("model")->as_object_id(), Oid(7));
  EXPECT_EQ(doc.find("type")->as_string(), "alarm");
  EXPECT_EQ(doc.find("count")->as_int32(), 3);
  EXPECT_EQ(doc.size(), 3u);

  Document text_id{{"_id", "plain text"}};  // neither a document nor an object id: kept
  ConvertKeyID(text_id);
  EXPECT_EQ(text_id, (Document{{"_id", "plain text"}}));
}

}  // namespace
}  // namespace service::restful
