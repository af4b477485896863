/*
 * Builds a context on a shared stop source, which holds the ended flag, while the mutex and
 * condition variable wake blocked waiters. A child registers a stop callback on its parent's
 * token.
 */
#include "service/base/context.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace service {

struct Context::State {
  std::stop_source source;
  std::mutex mu;
  std::condition_variable_any cv;
  // Ends this context when the parent ends; kept alive with the state.
  std::optional<std::stop_callback<std::function<void()>>> link;

  void Cancel() {
    if (source.request_stop()) {
      // Without this lock, a waiter that had just found Done() false but was not yet asleep could
      // miss the notification.
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  // Weak because the state owns the callback; a shared pointer here would keep the state alive
  // forever.
  std::weak_ptr<State> weak = state;
  state->link.emplace(parent.Token(), std::function<void()>([weak] {
                        if (auto s = weak.lock()) s->Cancel();
                      }));
  return {Context(state), [state] { state->Cancel(); }};
}

bool Context::Done() const { return state_->source.stop_requested(); }

std::stop_token Context::Token() const { return state_->source.get_token(); }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return Done(); });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [this] { return Done(); });
}

}  // namespace service
