#pragma once
// A cancellable context: a signal that ends once and that any number of tasks
// can wait on. Children end with their parent. Copies share the same signal.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace service {

class Context {
 public:
  // A context that never ends unless cancelled through its cancel function.
  static Context Background();

  // A child context and the function that ends it (ending it twice is harmless).
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

  bool Done() const;
  std::stop_token Token() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace service
