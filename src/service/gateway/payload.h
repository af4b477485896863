#pragma once
// The JSON payloads of the forwarding pipelines: one data message, or a list
// of data points, in the platform's wire form (compact, keys in field order).
#include <string>

#include "service/model/data.h"

namespace service::gateway {

std::string EncodeDataMessage(const model::DataMessage& message);
std::string EncodeDataPoints(const model::RealTimeDataList& points);

// A data point time: the moment in hundredths of a second since the epoch.
// A message time of 1 or more is read as milliseconds; below 1 means "now".
int64_t DataPointTime(int64_t message_time_ms);
int64_t NowHundredths();

}  // namespace service::gateway
