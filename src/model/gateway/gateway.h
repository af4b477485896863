#pragma once
// The gateway record: what an operator configures in the platform for one
// gateway of the type "httpClient". Field order is the JSON member order.
//
// The members named like their types (Settings, Node) come last so the type
// names stay usable above them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"
#include "service/json/decode.h"
#include "service/model/data.h"

namespace model {

struct NameValue {
  std::string Name;   // "name"
  std::string Value;  // "value"
};

struct Settings {
  std::string Url;                      // "url"
  std::string Method;                   // "method": sent as written; empty means "POST"
  int64_t Interval = 0;                 // "interval": batch period in seconds
  int64_t Timeout = 0;                  // "timeout": seconds; 0 means 30, negative none
  std::vector<NameValue> Headers;       // "headers"
  std::vector<NameValue> Params;        // "params"
  std::string Template;                 // "template": empty means a JSON payload
  std::string MessageType;              // "messageType": "realData" or batches
  std::vector<service::model::Node> Node;  // "node"
};

struct Gateway {
  std::string ID;     // "id"
  std::string Name;   // "name"
  std::string Type;   // "type"
  model::Settings Settings;  // "settings"
};

// A list of gateway records (as the platform replies); a value of the wrong
// kind anywhere fails the whole list.
service::Result<std::vector<Gateway>> DecodeGateways(std::string_view json,
                                                     service::json::DecodeError* detail = nullptr);
service::Result<Gateway> DecodeGateway(std::string_view json,
                                       service::json::DecodeError* detail = nullptr);

// Readers for documents that hold gateway records (see service::json::Reader).
bool ReadGateway(service::json::Reader& r, service::json::JsonValue v, Gateway& out);
bool ReadGatewayList(service::json::Reader& r, service::json::JsonValue v, std::vector<Gateway>& out);

void AppendGateway(std::string& out, const Gateway& g);
std::string EncodeGateway(const Gateway& g);

// The "%+v" log form: {ID:1 Name:n Type:httpClient Settings:{Url:... Node:[...]}}
// and [{...} {...}] for a list.
std::string FormatGo(const Gateway& g);
std::string FormatGo(const std::vector<Gateway>& list);

}  // namespace model
