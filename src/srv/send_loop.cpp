#include "srv/send_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/epoll.h>

#include "srv/event_set.h"
#include "srv/transfer.h"

namespace srv {

using detail::Clock;
using detail::FailText;
using detail::Transfer;
using service::Error;

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle easy handles kept for reuse: a reset handle costs less than a new one.
constexpr size_t kIdleHandles = 64;
// The longest the loop sleeps: it looks at TLS handshakes about this often.
constexpr auto kLongestSleep = std::chrono::milliseconds(1000);
// Timers libcurl wants run at once, run in a row before the loop sleeps (a
// zero timeout then) or a submitter hands over.
constexpr int kTimerRounds = 4;

}  // namespace

// The multi handle and everything only its driver touches: the transfers,
// the sockets libcurl asked to be watched, its one timer.
struct SendLoop::Multi {
  CURLM* handle = nullptr;
  detail::EventSet events;
  std::vector<CURL*> idle;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active;
  std::optional<Clock::time_point> timerAt;  // libcurl's timer; none when it has nothing due
  Clock::time_point handshakesChecked;
  // Outcomes found while a submitter drove, for the loop's thread: hops
  // libcurl ended, and transfers that failed before libcurl had them.
  std::vector<std::pair<Transfer*, CURLcode>> ended;
  std::vector<std::pair<Transfer*, std::string>> failed;
  bool onLoopThread = false;  // the driver is the loop's own thread
  // The last preparation, used again while a hop has the same method, URL and
  // headers: one gateway's payloads mostly follow each other.
  struct Last {
    std::string method, url;
    std::map<std::string, std::string> headers;
    std::shared_ptr<const detail::Prepared> prepared;
  } last;
  std::atomic<size_t>* inFlight = nullptr;  // the loop's count, lowered as callbacks return

  explicit Multi(std::atomic<size_t>* counter) : inFlight(counter) {
    GlobalInit();
    handle = curl_multi_init();
    if (handle) {
      curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, &Multi::OnSocket);
      curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, &Multi::OnTimer);
      curl_multi_setopt(handle, CURLMOPT_TIMERDATA, this);
    }
  }
  ~Multi() {
    for (CURL* c : idle) curl_easy_cleanup(c);
    if (handle) curl_multi_cleanup(handle);
  }
  bool Ready() const { return handle && events.Ready(); }

  // libcurl asks for a socket to be watched (or no longer).
  static int OnSocket(CURL* easy, curl_socket_t s, int what, void* user, void*) {
    if (what & CURL_POLL_IN) {
      if (Transfer* t = TransferOf(easy)) detail::NoteReading(t->watch);
    }
    static_cast<Multi*>(user)->events.Watch(s, what);
    return 0;
  }

  // New sockets that wait to be writable are tried once at the end of the
  // turn (libcurl checks each and waits on when it is not ready), and only
  // those that still wait go into the epoll set (EventSet::Watch).
  void TryConnecting() {
    int running = 0;
    for (curl_socket_t fd : events.Connecting()) {
      curl_multi_socket_action(handle, fd, CURL_CSELECT_OUT, &running);
    }
    events.WatchConnecting();
  }

  // libcurl sets its one timer: ms from now, or -1 for none.
  static int OnTimer(CURLM*, long ms, void* user) {
    auto* m = static_cast<Multi*>(user);
    if (ms < 0) {
      m->timerAt.reset();
    } else {
      m->timerAt = Clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }
  bool TimerDue(Clock::time_point now) const { return timerAt && *timerAt <= now; }
  // Runs libcurl's due timers. Asked to run them, libcurl reports its next
  // timer afresh when it has one, and says nothing when it has none left: so
  // the timer is cleared first.
  void RunTimers() {
    int running = 0;
    for (int i = 0; i < kTimerRounds && TimerDue(Clock::now()); ++i) {
      timerAt.reset();
      curl_multi_socket_action(handle, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }

  // Outcomes a submitter found, waiting for the loop's thread.
  bool HasOutcomes() const { return !ended.empty() || !failed.empty(); }
  // Until when the loop may sleep.
  Clock::time_point SleepUntil(Clock::time_point now) const {
    if (HasOutcomes()) return now;
    const auto longest = now + kLongestSleep;
    return timerAt ? std::clamp(*timerAt, now, longest) : longest;
  }

  // A submitter's turn: starts what it brought; outcomes wait for the loop.
  void Start(std::vector<std::unique_ptr<Transfer>>& arrived) {
    for (auto& t : arrived) Begin(std::move(t));
    arrived.clear();
    RunTimers();
    TryConnecting();
    TakeEnded();
  }

  // Moves the hops libcurl has ended into `ended`. A message points into its
  // handle, so it is read at once.
  void TakeEnded() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(handle, &queued)) {
      if (msg->msg == CURLMSG_DONE) ended.emplace_back(TransferOf(msg->easy_handle), msg->data.result);
    }
  }

  // The loop's turn: what arrived, the ready sockets, the due timers, the
  // TLS handshakes, then every outcome.
  void Pass(std::vector<std::unique_ptr<Transfer>>& arrived, const epoll_event* fired, int ready) {
    onLoopThread = true;
    for (auto& t : arrived) Begin(std::move(t));
    arrived.clear();
    int running = 0;
    for (int i = 0; i < ready; ++i) {
      const int fd = fired[i].data.fd;
      const uint32_t ev = fired[i].events;
      const int bits = ((ev & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((ev & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                       ((ev & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(handle, fd, bits, &running);
    }
    RunTimers();
    TryConnecting();
    CheckHandshakes();
    Collect();  // starts no connection: a redirect's next hop starts on the next pass
    onLoopThread = false;
  }

  static Transfer* TransferOf(CURL* easy) {
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    return reinterpret_cast<Transfer*>(priv);
  }

  // A transfer's steps (defined below).
  void Begin(std::unique_ptr<Transfer> t);
  void StartHop(Transfer& t);
  void HopEnded(Transfer& t, CURLcode rc);
  // Ends the transfer with an error: at once on the loop's thread, else the
  // loop does it on its next pass.
  void Fail(Transfer& t, const std::string& why);
  void Finish(Transfer& t, service::Result<HttpReply> outcome);
  // Ends hops whose TLS handshake outlasted its limit (at most once a second).
  void CheckHandshakes();
  // Hands every ended hop to HopEnded, and every deferred failure to Finish.
  void Collect();
  // Ends every transfer in flight with the error.
  void AbortAll(const std::string& why);

  service::Result<std::shared_ptr<const detail::Prepared>> PrepareCached(
      const std::string& method, const std::string& url,
      const std::map<std::string, std::string>& headers) {
    if (last.prepared && last.method == method && last.url == url && last.headers == headers) {
      return last.prepared;
    }
    auto prepared = detail::Prepare(method, url, headers);
    if (prepared) last = Last{method, url, headers, *prepared};
    return prepared;
  }

  CURL* TakeHandle() {
    if (idle.empty()) return curl_easy_init();
    CURL* c = idle.back();
    idle.pop_back();
    return c;
  }

  // Detaches the hop's handle: out of the multi handle, off the connection
  // cache, reset so that it holds no pointer into the transfer, and kept for
  // the next hop.
  void ReleaseHandle(Transfer& t) {
    if (!t.easy) return;
    curl_multi_remove_handle(handle, t.easy);
    if (t.acquired) {
      curl_easy_setopt(t.easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
      t.request.connections->Release();
      t.acquired = false;
    }
    curl_easy_reset(t.easy);
    if (idle.size() < kIdleHandles) {
      idle.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
  }
};

void SendLoop::Multi::Begin(std::unique_ptr<Transfer> owned) {
  Transfer& t = *owned;
  active.emplace(&t, std::move(owned));
  t.method = t.request.method.empty() ? "POST" : t.request.method;
  // Anything else would write its own request line and headers.
  if (!IsToken(t.method)) return Fail(t, fmt::format("net/http: invalid method {:?}", t.method));
  t.url = AppendQuery(t.request.url, t.request.params);
  t.headers = t.request.headers;
  const int64_t limit = t.request.timeout_seconds == 0 ? 30 : t.request.timeout_seconds;
  if (limit > 0) t.deadline = Clock::now() + std::chrono::seconds(limit);
  StartHop(t);
}

void SendLoop::Multi::StartHop(Transfer& t) {
  auto prepared = PrepareCached(t.method, t.url, t.headers);
  if (!prepared) return Fail(t, FailText(t.method, t.url, prepared.error().text()));
  t.prepared = *prepared;
  t.easy = TakeHandle();
  if (!t.easy) return Fail(t, FailText(t.method, t.url, "out of memory"));
  CURLSH* share = t.request.connections ? t.request.connections->Acquire() : nullptr;
  t.acquired = share != nullptr;
  detail::ArmHandle(t, t.easy, share);
  if (CURLMcode rc = curl_multi_add_handle(handle, t.easy); rc != CURLM_OK) {
    return Fail(t, FailText(t.method, t.url, curl_multi_strerror(rc)));
  }
  t.state = Transfer::State::InFlight;
}

void SendLoop::Multi::HopEnded(Transfer& t, CURLcode rc) {
  if (rc != CURLE_OK) return Finish(t, Error(FailText(t.method, t.url, detail::HopError(t, rc))));
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  std::string location;
  char* raw = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &raw) == CURLE_OK && raw) location = raw;
  if (!detail::IsRedirect(status) || location.empty()) {
    // libcurl reports 0 both for no header and for "Retry-After: 0"; either
    // way the caller's own backoff applies.
    curl_off_t retryAfter = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_RETRY_AFTER, &retryAfter) != CURLE_OK || retryAfter <= 0) {
      retryAfter = -1;
    }
    return Finish(t, HttpReply{status, std::move(t.sink.body), static_cast<int64_t>(retryAfter)});
  }
  if (t.redirects == detail::kMaxRedirects) {
    return Finish(t, Error(FailText(t.method, t.url, "stopped after 10 redirects")));
  }
  ReleaseHandle(t);
  ++t.redirects;
  // 301/302/303 turn into a GET without body; 307/308 repeat the request.
  if (status <= 303 && t.method != "GET" && t.method != "HEAD") {
    t.method = "GET";
    t.sendBody = false;
  }
  // Credentials stay with the host they were configured for.
  if (auto next = detail::ParseUrl(location); next && next->host != t.prepared->parts.host) {
    std::erase_if(t.headers, [](const auto& kv) {
      const auto key = CanonicalHeaderKey(kv.first);
      return key == "Authorization" || key == "Www-Authenticate" || key == "Cookie" ||
             key == "Cookie2";
    });
  }
  t.url = std::move(location);
  StartHop(t);
}

void SendLoop::Multi::Fail(Transfer& t, const std::string& why) {
  if (onLoopThread) return Finish(t, Error(why));
  failed.emplace_back(&t, why);
}

void SendLoop::Multi::Finish(Transfer& t, service::Result<HttpReply> outcome) {
  ReleaseHandle(t);
  t.state = Transfer::State::Done;
  ReplyFunc done = std::move(t.done);
  active.erase(&t);  // frees t
  try {
    done(std::move(outcome));
  } catch (...) {
    // A callback's failure is its own; the loop goes on.
  }
  inFlight->fetch_sub(1, std::memory_order_relaxed);
}

void SendLoop::Multi::CheckHandshakes() {
  const auto now = Clock::now();
  if (now - handshakesChecked < kLongestSleep) return;
  handshakesChecked = now;
  std::vector<Transfer*> expired;
  for (auto& [raw, t] : active) {
    if (t->easy && detail::HandshakeExpired(t->watch, now)) expired.push_back(raw);
  }
  for (Transfer* t : expired) {
    Finish(*t, Error(FailText(t->method, t->url, detail::HopError(*t, CURLE_OPERATION_TIMEDOUT))));
  }
}

void SendLoop::Multi::Collect() {
  TakeEnded();
  for (auto [t, rc] : std::exchange(ended, {})) {
    if (active.contains(t)) HopEnded(*t, rc);
  }
  for (auto& [t, why] : std::exchange(failed, {})) {
    if (active.contains(t)) Finish(*t, Error(why));
  }
}

void SendLoop::Multi::AbortAll(const std::string& why) {
  onLoopThread = true;
  ended.clear();
  failed.clear();
  while (!active.empty()) {
    Transfer& t = *active.begin()->second;
    Finish(t, Error(FailText(t.method.empty() ? t.request.method : t.method,
                             t.url.empty() ? t.request.url : t.url, why)));
  }
}

SendLoop::SendLoop() : multi_(std::make_unique<Multi>(&in_flight_)) {
  thread_ = std::thread([this] { Run(); });
}

SendLoop::~SendLoop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  multi_->events.Wake();
  role_free_.notify_all();
  thread_.join();
}

void SendLoop::Submit(HttpRequest request, ReplyFunc done) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  if (stopping_ || !multi_->Ready()) {
    lock.unlock();
    ReplyFunc failed = std::move(t->done);
    const std::string why = FailText(t->request.method.empty() ? "POST" : t->request.method,
                                     t->request.url, "send loop stopped");
    t.reset();
    try {
      failed(Error(why));
    } catch (...) {
    }
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  inbox_.push_back(std::move(t));
  // Whoever drives takes the inbox before letting go.
  if (driving_) return;
  driving_ = true;
  std::vector<std::unique_ptr<Transfer>> arrived;
  try {
    while (!inbox_.empty() && !stopping_) {
      arrived.swap(inbox_);
      lock.unlock();
      multi_->Start(arrived);
      lock.lock();
    }
  } catch (...) {
    // Out of memory while starting: the caller has the error, and the role
    // is given back all the same, so the loop never waits for it in vain.
    if (!lock.owns_lock()) lock.lock();
    driving_ = false;
    const bool waiting = loop_waiting_;
    lock.unlock();
    if (waiting) role_free_.notify_one();
    throw;
  }
  driving_ = false;
  // The sleeping loop wakes when a socket is ready, so it sleeps on until
  // the reply arrives. An outcome this turn found wakes it now; a timer of
  // libcurl's due before the loop would wake anyway wakes it then.
  bool wake = false;
  if (asleep_ && multi_->HasOutcomes()) {
    wake = true;
    asleep_ = false;
  } else if (asleep_ && multi_->timerAt && *multi_->timerAt < sleep_until_) {
    multi_->events.WakeAt(*multi_->timerAt);
    sleep_until_ = *multi_->timerAt;
  }
  const bool waiting = loop_waiting_;
  lock.unlock();
  if (waiting) role_free_.notify_one();
  if (wake) multi_->events.Wake();
}

service::Result<HttpReply> SendLoop::Send(const HttpRequest& request) {
  std::promise<service::Result<HttpReply>> promise;
  auto outcome = promise.get_future();
  Submit(request, [&promise](service::Result<HttpReply> reply) { promise.set_value(std::move(reply)); });
  return outcome.get();
}

bool SendLoop::TakeRoleForLoop(std::vector<std::unique_ptr<Transfer>>& arrived) {
  std::unique_lock lock(mu_);
  asleep_ = false;
  loop_waiting_ = true;
  role_free_.wait(lock, [this] { return !driving_; });
  loop_waiting_ = false;
  driving_ = true;  // kept for good once stopping
  arrived.swap(inbox_);
  return !stopping_;
}

void SendLoop::Run() {
  std::vector<epoll_event> events(256);
  std::vector<std::unique_ptr<Transfer>> arrived;
  int ready = 0;
  while (multi_->Ready() && TakeRoleForLoop(arrived)) {
    try {
      multi_->Pass(arrived, events.data(), ready);
    } catch (...) {
      // Out of memory in a callback or a redirect: the loop goes on.
      multi_->onLoopThread = false;
    }
    ready = 0;
    int timeout_ms = 0;
    {
      std::lock_guard lock(mu_);
      driving_ = false;
      if (!inbox_.empty() || stopping_) continue;  // what the callbacks submitted starts first
      const auto now = Clock::now();
      sleep_until_ = multi_->SleepUntil(now);
      // The timeout covers libcurl's timer from here on.
      multi_->events.CancelWakeUnless(multi_->timerAt);
      asleep_ = true;
      // Rounded up, so a timer is not found a millisecond early again and again.
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(sleep_until_ - now).count());
    }
    ready = multi_->events.Wait(events.data(), static_cast<int>(events.size()), timeout_ms);
  }
  if (!multi_->Ready()) TakeRoleForLoop(arrived);
  for (auto& t : arrived) {
    Transfer& raw = *t;
    multi_->active.emplace(&raw, std::move(t));
  }
  multi_->AbortAll("send loop stopped");
}

SendLoop& DefaultSendLoop() {
  static SendLoop loop;
  return loop;
}

}  // namespace srv
