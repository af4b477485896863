#pragma once
// What the engine's pipeline tests share: an engine whose platform has no
// gateways and whose scheduler is driven by hand, and numbered messages.
//
//   auto engine = test::Engine(/*concurrency=*/4);
//   engine->publisher().Publish(test::Numbered("u1", 3));   // fields {"seq": 3}
#include <chrono>
#include <memory>
#include <string>

#include "service/gateway/gateway.h"

namespace service::gateway::test {

class NoPlatform : public api::v2::Transport {
 public:
  Result<api::v2::HttpReply> Send(const api::v2::HttpRequest&) override {
    return api::v2::HttpReply{200, "application/json", "[]"};
  }
};

inline std::unique_ptr<Gateway> Engine(int64_t concurrency, Scheduler::NowFunc now = &Scheduler::Clock::now) {
  Gateway::Options options;
  options.apiClient = api::v2::NewClient(std::make_shared<NoPlatform>());
  options.runScheduler = false;
  options.concurrency = concurrency;
  options.now = std::move(now);
  return Gateway::NewGateway(std::chrono::milliseconds(100), 10, std::move(options));
}

// A message of node uid whose fields are {"seq": seq}.
inline model::DataMessage Numbered(const std::string& uid, int seq) {
  model::DataMessage m;
  m.Uid = uid;
  m.Fields = std::make_shared<const ValueMap>(ValueMap{{"seq", Value(int64_t{seq})}});
  m.Time = 1234567;
  return m;
}

// "u1:3" for the payload of Numbered("u1", 3), as encoded or rendered by a
// template that writes "seq":<n>.
inline std::string Label(const Payload& p) {
  const auto at = p.body.find("\"seq\":");
  const auto end = p.body.find_first_of("},", at);
  return p.orderKey + ":" + p.body.substr(at + 6, end - at - 6);
}

}  // namespace service::gateway::test
