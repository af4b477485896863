#pragma once
// The asynchronous sender: one libcurl multi handle runs every request handed
// to it, any number at once, driven by libcurl's socket interface on epoll.
// Each request is exchanged exactly as srv::Send does it (wire form,
// redirects and scheme checks, time limits, reply cap, gzip, connection
// cache); its outcome is handed to the request's callback on the loop's
// thread, once.
//
//   SendLoop loop;                                   // starts its thread
//   loop.Submit(request, [](service::Result<HttpReply> reply) {
//     // on the loop thread: keep it short, never block
//   });
//   auto reply = loop.Send(request);                 // blocking, from any other thread
//
// Who drives the multi handle: one thread at a time. The loop's thread does
// when a socket is ready or a timer is due; a thread that submits while no
// one drives starts its request itself (connects, or writes the request on a
// kept-alive connection) and returns, so handing a request over costs no
// wake-up of the loop: it sleeps until the reply arrives. Completions, and
// failures found before anything was sent, always go to the loop's thread.
//
// The callback runs on the loop thread, so whatever one loop's callbacks
// write has one writer. A callback may Submit again (it is queued and
// started before the loop sleeps). Destroying the loop ends the requests
// still in flight with the error "send loop stopped" and waits for its thread.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/base/error.h"
#include "srv/sender.h"

namespace srv {

using ReplyFunc = std::function<void(service::Result<HttpReply>)>;

namespace detail {
struct Transfer;
}

class SendLoop {
 public:
  SendLoop();
  ~SendLoop();
  SendLoop(const SendLoop&) = delete;
  SendLoop& operator=(const SendLoop&) = delete;

  // Queues the request, and starts it when no other thread drives the loop;
  // done gets its outcome on the loop thread. After the loop has begun to
  // stop, done gets the error at once on the caller's thread.
  void Submit(HttpRequest request, ReplyFunc done);
  // Submits and waits for the outcome. Never call it from a callback.
  service::Result<HttpReply> Send(const HttpRequest& request);

  // Requests submitted whose callback has not yet returned.
  size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  void Run();
  // Takes the role of driver for the loop's thread; false once stopping.
  bool TakeRoleForLoop(std::vector<std::unique_ptr<detail::Transfer>>& arrived);

  struct Multi;
  std::unique_ptr<Multi> multi_;  // used only by the driver, apart from its wake-up
  std::mutex mu_;                 // guards the fields below
  std::condition_variable role_free_;
  std::vector<std::unique_ptr<detail::Transfer>> inbox_;
  bool driving_ = false;       // a thread holds the multi handle
  bool loop_waiting_ = false;  // the loop's thread waits for the role
  // The loop's thread sleeps in (or is about to enter) epoll_wait until
  // sleep_until_: a driver that leaves it work due sooner wakes it.
  bool asleep_ = false;
  std::chrono::steady_clock::time_point sleep_until_;
  bool stopping_ = false;
  std::atomic<size_t> in_flight_{0};
  std::thread thread_;  // last: started once the rest is ready
};

// The loop behind srv::Send: made on first use, ends with the process.
SendLoop& DefaultSendLoop();

}  // namespace srv
