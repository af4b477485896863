#pragma once
// The text of what a render, an encoding or a send threw, for its log line.
//
//   try { Render(); } catch (...) { logger::Error(Thrown(std::current_exception())); }
#include <exception>
#include <string>

namespace service::gateway {

inline std::string Thrown(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace service::gateway
