#pragma once
// The reply records of the data operations: the answer of a data query and
// the decoding of data points. Decoding follows the platform's record rules:
// a key matches its field exactly or, failing that, without regard to case;
// unknown keys are ignored; null or a missing key leaves the field empty; a
// value of the wrong kind fails the whole reply.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"
#include "service/base/value.h"
#include "service/model/data.h"

namespace service::api::v2 {

struct Series {
  std::string Name;                  // "name"
  std::vector<std::string> Columns;  // "columns"
  std::vector<ValueList> Values;     // "values": one list per row
};

struct Results {
  std::vector<v2::Series> Series;  // "series"
};

struct QueryData {
  std::vector<v2::Results> Results;  // "results"
};

Result<QueryData> DecodeQueryData(const Value& v);
// A list of data points from the reply's JSON text; "time" is read as
// strictly as the records' decoder reads any integer (no fraction, exponent
// or precision lost).
Result<model::RealTimeDataList> DecodeRealTimeDataList(std::string_view json_body);

}  // namespace service::api::v2

namespace service::api::v2 {

// The reply of the token exchange.
struct AuthToken {
  int64_t Expires = 0;  // "expires": lifetime figure; seconds = Expires / 10^10
  std::string Token;    // "token"
};

// From the reply's JSON text, "expires" read strictly as an integer.
Result<AuthToken> DecodeAuthToken(std::string_view json_body);
// From an XML reply: the root's child elements Expires and Token.
Result<AuthToken> DecodeAuthTokenXml(std::string_view xml_body);

}  // namespace service::api::v2
