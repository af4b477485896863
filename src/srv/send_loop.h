#pragma once
// The asynchronous sender: one thread owns a libcurl multi handle and runs
// every request handed to it, any number at once, on curl_multi_poll. Other
// threads only put requests in its inbox and wake it. Each request is
// exchanged exactly as srv::Send does it (wire form, redirects and scheme
// checks, time limits, reply cap, gzip, connection cache); its outcome is
// handed to the request's callback on the loop thread, once.
//
//   SendLoop loop;                                   // starts its thread
//   loop.Submit(request, [](service::Result<HttpReply> reply) {
//     // on the loop thread: keep it short, never block
//   });
//   auto reply = loop.Send(request);                 // blocking, from any other thread
//
// The callback runs on the loop thread, so whatever one loop's callbacks
// write has one writer. A callback may Submit again (it is queued like any
// other). Destroying the loop ends the requests still in flight with the
// error "send loop stopped" and waits for its thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/base/error.h"
#include "srv/sender.h"

namespace srv {

using ReplyFunc = std::function<void(service::Result<HttpReply>)>;

class SendLoop {
 public:
  SendLoop();
  ~SendLoop();
  SendLoop(const SendLoop&) = delete;
  SendLoop& operator=(const SendLoop&) = delete;

  // Queues the request; done gets its outcome on the loop thread. After the
  // loop has begun to stop, done gets the error at once on the caller's thread.
  void Submit(HttpRequest request, ReplyFunc done);
  // Submits and waits for the outcome. Never call it on the loop thread.
  service::Result<HttpReply> Send(const HttpRequest& request);

  // Requests submitted whose callback has not yet returned.
  size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

  struct Transfer;

 private:
  void Run(std::stop_token stop);

  struct Multi;
  std::unique_ptr<Multi> multi_;  // the loop thread's, apart from the wakeup
  std::mutex mu_;                 // guards the inbox, asleep_ and stopping_
  std::vector<std::unique_ptr<Transfer>> inbox_;
  // The loop is in (or about to enter) curl_multi_poll with an empty inbox:
  // only then does a request need to wake it.
  bool asleep_ = false;
  bool stopping_ = false;
  std::atomic<size_t> in_flight_{0};
  std::jthread thread_;  // last: stops first
};

// The loop behind srv::Send: made on first use, ends with the process.
SendLoop& DefaultSendLoop();

}  // namespace srv
