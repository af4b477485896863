#pragma once
// One budget for the request bodies a server holds at once: each request
// charges what its body takes before the memory is taken, and gives it back
// when the request is done with. A charge that would pass the budget is
// refused and the request answered 503 instead.
//
//   BodyBudget budget(256u << 20);
//   BodyBudget::Charge charge(budget);
//   if (!charge.Resize(content_length)) return Refuse(503);
//   ...                                  // released when `charge` goes
#include <atomic>
#include <cstdint>

namespace service::http {

class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  uint64_t limit() const { return limit_; }
  // Bytes charged now.
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }

  // What one request holds against the budget.
  class Charge {
   public:
    explicit Charge(BodyBudget& budget) : budget_(&budget) {}
    ~Charge() { Release(); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Sets the charge to `bytes`. Growing past the budget fails and leaves
    // the charge as it was; shrinking always succeeds.
    bool Resize(uint64_t bytes);
    void Release() { Resize(0); }
    uint64_t bytes() const { return bytes_; }

   private:
    BodyBudget* budget_;
    uint64_t bytes_ = 0;
  };

 private:
  bool Take(uint64_t bytes);
  void Give(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace service::http
