// Start-up of the caches and the refresh handler with its loading workers.
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "service/config/config.h"
#include "service/logger/logger.h"
#include "service/logic/logic.h"
#include "service/logic/stores.h"
#include "service/mq/mqtt/mqtt.h"

namespace service::logic {
namespace {

struct Kind {
  std::string_view key;
  Error (*load)();
  std::string_view failure;  // logged with the error's text after it
};

// In the order Init loads them.
constexpr std::array<Kind, 9> kKinds{{
    {kCacheKey, cache, "更新模型及节点缓存错误:"},
    {kEventKey, cacheEvent, "更新事件缓存错误:"},
    {kEventHandlerKey, cacheEventHandler, "更新事件handler缓存错误:"},
    {kDeptKey, cacheDept, "更新部门缓存错误:"},
    {kUserKey, cacheUser, "更新用户缓存错误:"},
    {kSettingKey, cacheSetting, "更新系统配置缓存错误:"},
    {kRoleKey, cacheRole, "更新角色缓存错误:"},
    {kSystemVariableKey, cacheSystemVariable, "更新系统变量缓存错误:"},
    {kOfflineKey, cacheOfflineStatus, "更新掉线状态缓存错误:"},
}};

std::atomic<detail::Stores*> g_stores{nullptr};

// Runs refresh loads on a fixed number of workers. A kind is queued at most
// once: a request while it waits is merged into it, a request while it runs
// queues it again, so every request is followed by a load that starts after it.
class Refresher {
 public:
  static constexpr int kWorkers = 2;

  ~Refresher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    workers_.clear();  // joins
  }

  void Request(size_t kind) {
    {
      std::lock_guard lock(mu_);
      if (workers_.empty())
        for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Work(); });
      State& st = states_[kind];
      if (st.queued) return;
      st.queued = true;
      if (!st.running) ready_.push_back(kind);
    }
    wake_.notify_one();
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return ready_.empty() && busy_ == 0; });
  }

 private:
  struct State {
    bool queued = false;   // asked for and not yet started
    bool running = false;
  };

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      const size_t kind = ready_.front();
      ready_.pop_front();
      State& st = states_[kind];
      st.queued = false;
      st.running = true;
      ++busy_;
      lock.unlock();
      const Kind& k = kKinds[kind];
      if (Error err = k.load()) logger::Error(std::string(k.failure) + err.text());
      lock.lock();
      st.running = false;
      --busy_;
      if (st.queued) {
        ready_.push_back(kind);
        wake_.notify_one();
      }
      if (ready_.empty() && busy_ == 0) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::array<State, kKinds.size()> states_{};
  std::deque<size_t> ready_;
  int busy_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

Refresher& TheRefresher() {
  static Refresher refresher;
  return refresher;
}

}  // namespace

namespace detail {
Stores* Current() { return g_stores.load(std::memory_order_acquire); }
}  // namespace detail

bool Enabled() { return detail::Current() != nullptr; }

void Init() {
  if (!config::GetBool("mqtt.enable") || !config::GetBool("redis.enable") || !config::GetBool("cache.enable")) return;
  if (detail::Current() == nullptr) g_stores.store(new detail::Stores, std::memory_order_release);
  // A kind that fails to load stays empty; start-up goes on without a word.
  for (const Kind& k : kKinds) (void)k.load();
  auto client = mq::mqtt::Client;
  Error err = client ? client->Subscribe(std::string(kRefreshTopic), OnRefresh) : Error("MQTT client is not connected");
  if (err) logger::Error("更新缓存接收消息错误:" + err.text());
}

void OnRefresh(const std::string&, const std::string& payload) {
  if (logger::Enabled(logger::Level::Debug)) logger::Debug("更新缓存:" + payload);
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (payload == kKinds[i].key) {
      TheRefresher().Request(i);
      return;
    }
  }
}

void WaitRefreshIdle() { TheRefresher().WaitIdle(); }

void ResetForTest() {
  WaitRefreshIdle();
  delete g_stores.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace service::logic
