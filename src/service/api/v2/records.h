#pragma once
// The reply records of the data operations: the answer of a data query and
// the decoding of data points. Decoding follows the platform's record rules:
// a key matches its field exactly or, failing that, without regard to case;
// unknown keys are ignored; null or a missing key leaves the field empty; a
// value of the wrong kind fails the whole reply.
#include <cstdint>
#include <string>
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
Result<model::RealTimeData> DecodeRealTimeData(const Value& v);

}  // namespace service::api::v2

namespace service::api::v2 {

// The reply of the token exchange.
struct AuthToken {
  int64_t Expires = 0;  // "expires": lifetime figure; seconds = Expires / 10^10
  std::string Token;    // "token"
};

Result<AuthToken> DecodeAuthToken(const Value& v);

}  // namespace service::api::v2
