#include "service/gateway/payload.h"

#include <chrono>

#include "service/model/codec.h"

namespace service::gateway {

std::string EncodeDataMessage(const model::DataMessage& m) {
  return model::EncodeDataMessage(m);
}

std::string EncodeDataPoints(const model::RealTimeDataList& points) {
  // Sized for typical points up front: large batches then encode without
  // growing (and copying) the buffer.
  std::string out;
  out.reserve(2 + points.size() * 96);
  model::AppendRealTimeDataList(out, points);
  return out;
}

int64_t NowHundredths() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ns.count() / 10'000'000;
}

int64_t DataPointTime(int64_t message_time_ms) {
  // Milliseconds to nanoseconds and down to hundredths, truncated: T / 10.
  return message_time_ms >= 1 ? message_time_ms / 10 : NowHundredths();
}

}  // namespace service::gateway
