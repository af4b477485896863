/*
 * Turns whatever a wrapped handler throws into an error reply. The exception's text is logged with
 * a stack listing, then passed to the exchange's HandleError, and the empty outcome returned keeps
 * the server from handling the same error twice.
 */
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "service/http/log.h"
#include "service/http/middleware.h"

namespace service::http {
namespace {

std::string StackText(size_t limit) {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The symbol array and its strings are one malloc block, so a single free releases them all.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; symbols && i < n && out.size() < limit; ++i) {
    out += symbols.get()[i];
    out += '\n';
  }
  // The last symbol added may overshoot the limit.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

Middleware Recover(size_t stack_limit) {
  return [stack_limit](HandlerFunc next) -> HandlerFunc {
    return [stack_limit, next = std::move(next)](Exchange& x) -> Outcome {
      std::string what;
      try {
        return next(x);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (const std::string& s) {
        what = s;
      } catch (const char* s) {
        what = s ? s : "";
      } catch (...) {
        what = "unknown panic";
      }
      log::Raw("[PANIC RECOVER] " + what + " " + StackText(stack_limit) + "\n");
      x.HandleError(Outcome(service::Error(what)));
      return {};
    };
  };
}

}  // namespace service::http
