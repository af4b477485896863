#pragma once

namespace service::app {

// A long-running part of the program that the application starts after its
// own start-up and stops, in order, on shutdown.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace service::app
