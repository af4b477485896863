#pragma once
// JSON forms of the realtime data records and the node record.
//
// Encoding writes the members in record order with no white space; maps that
// were never set are null and empty ones {}; an empty list is [].
// Decoding follows the rules of service/json/decode.h.
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/json/decode.h"
#include "service/model/data.h"

namespace service::model {

Result<DataMessage> DecodeDataMessage(std::string_view json,
                                      json::DecodeError* detail = nullptr);
Result<RealTimeDataList> DecodeRealTimeDataList(std::string_view json,
                                                json::DecodeError* detail = nullptr);
Result<Node> DecodeNode(std::string_view json, json::DecodeError* detail = nullptr);

// Readers for records that hold these (see json::Reader).
bool ReadDataMessage(json::Reader& r, json::JsonValue v, DataMessage& out);
bool ReadRealTimeData(json::Reader& r, json::JsonValue v, RealTimeData& out);
bool ReadNode(json::Reader& r, json::JsonValue v, Node& out);
bool ReadNodeList(json::Reader& r, json::JsonValue v, std::vector<Node>& out);

void AppendDataMessage(std::string& out, const DataMessage& m);
void AppendRealTimeData(std::string& out, const RealTimeData& d);
void AppendRealTimeDataList(std::string& out, const RealTimeDataList& list);
void AppendNode(std::string& out, const Node& n);

std::string EncodeDataMessage(const DataMessage& m);
std::string EncodeRealTimeDataList(const RealTimeDataList& list);

}  // namespace service::model
