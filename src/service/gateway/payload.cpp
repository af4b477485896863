#include "service/gateway/payload.h"

#include <chrono>

#include "service/json/json.h"

namespace service::gateway {

namespace {

void AppendInt(std::string& out, int64_t v) { out += std::to_string(v); }

void AppendPoint(std::string& out, const model::RealTimeData& p) {
  out += "{\"tagId\":";
  json::AppendString(out, p.TagId);
  out += ",\"uid\":";
  json::AppendString(out, p.Uid);
  out += ",\"time\":";
  AppendInt(out, p.Time);
  out += ",\"value\":";
  json::AppendValue(out, p.Value);
  out += '}';
}

}  // namespace

std::string EncodeDataMessage(const model::DataMessage& m) {
  std::string out;
  out.reserve(128);
  out += "{\"modelId\":";
  json::AppendString(out, m.ModelID);
  out += ",\"nodeId\":";
  json::AppendString(out, m.NodeID);
  out += ",\"fields\":";
  json::AppendMap(out, m.Fields);
  out += ",\"uid\":";
  json::AppendString(out, m.Uid);
  out += ",\"time\":";
  AppendInt(out, m.Time);
  out += ",\"inputMap\":";
  json::AppendMap(out, m.InputMap);
  out += '}';
  return out;
}

std::string EncodeDataPoints(const model::RealTimeDataList& points) {
  std::string out;
  out.reserve(2 + points.size() * 64);
  out += '[';
  for (size_t i = 0; i < points.size(); ++i) {
    if (i) out += ',';
    AppendPoint(out, points[i]);
  }
  out += ']';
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
