/*
 * Keeps the shared byte count within the limit with a compare-and-swap loop, charging or returning
 * only the difference when a request's charge changes.
 */
#include "service/http/body_budget.h"

namespace service::http {

bool BodyBudget::Take(uint64_t bytes) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // used never exceeds limit_, so this subtraction cannot wrap, while used + bytes could.
    if (bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool BodyBudget::Charge::Resize(uint64_t bytes) {
  if (bytes > bytes_) {
    if (!budget_->Take(bytes - bytes_)) return false;
  } else if (bytes < bytes_) {
    budget_->Give(bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

}  // namespace service::http
