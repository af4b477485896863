// Memory after one outsized payload: a 64 MiB data message (about 1.3 million
// tags) arrives on a long-lived bus thread, a pipeline holds its copy for a
// while on a thread of its own and lets go, then small messages go on. Prints
// the resident memory before, with the message held, at the peak, and once
// it is gone and the next message has come.
//
//   build/bench/service/gateway/subscription/outsized_payload [MiB]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/gateway/subscription/receive_handler.h"

namespace {

double StatusMiB(const char* field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::string(field).size()) / 1024.0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  std::string payload = "{\"fields\":{";
  for (int i = 0; payload.size() < (mib << 20); ++i) {
    payload += "\"tag" + std::to_string(i) + "\":\"" + std::string(40, 'x') + "\",";
  }
  payload += "\"end\":1},\"uid\":\"u\"}";

  // The pipeline's copy: kept until the pipeline thread lets go of it.
  std::mutex mu;
  std::optional<service::model::DataMessage> held;
  auto handler = service::gateway::subscription::MakeReceiveHandler(
      "u", [&](const service::model::DataMessage& m) {
        std::lock_guard lock(mu);
        held = m;
      });
  std::printf("payload %.1f MiB; resident before %.1f MiB\n", static_cast<double>(payload.size()) / 1048576.0,
              StatusMiB("VmRSS:"));
  std::promise<void> let_go;
  std::thread bus([&] {  // one thread for both payloads, as the bus client's
    handler("data/u", payload);
    std::printf("resident with the message held by the pipeline %.1f MiB\n", StatusMiB("VmRSS:"));
    let_go.get_future().wait();
    handler("data/u", R"({"fields":{"t":1}})");
  });
  std::thread([&] {
    while (true) {
      std::lock_guard lock(mu);
      if (held) break;
    }
  }).join();
  std::string().swap(payload);
  {
    std::lock_guard lock(mu);
    held.reset();  // the pipeline is done with it
  }
  let_go.set_value();
  bus.join();
  std::printf("peak %.1f MiB; resident after the next message %.1f MiB\n", StatusMiB("VmHWM:"),
              StatusMiB("VmRSS:"));
}
