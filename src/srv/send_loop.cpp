#include "srv/send_loop.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "service/base/redact.h"
#include "srv/wire.h"

namespace srv {

namespace {

using Clock = std::chrono::steady_clock;
using service::Error;

constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxReplyBytes = size_t{16} << 20;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Getenv(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// The proxy variables, read once: the environment does not change while the
// service runs (Go's client reads them once too).
struct ProxyEnv {
  std::string http, https, no_proxy;
};
const ProxyEnv& Proxies() {
  static const ProxyEnv env{Getenv("HTTP_PROXY", "http_proxy"), Getenv("HTTPS_PROXY", "https_proxy"),
                            Getenv("NO_PROXY", "no_proxy")};
  return env;
}

// A CA file to verify endpoints against instead of the system's store, as
// other TLS clients take it from the environment: CURL_CA_BUNDLE, else
// SSL_CERT_FILE. Read once, when the first https exchange starts.
const std::string& CaFile() {
  static const std::string file = [] {
    if (const char* v = std::getenv("CURL_CA_BUNDLE"); v && *v) return std::string(v);
    if (const char* v = std::getenv("SSL_CERT_FILE"); v && *v) return std::string(v);
    return std::string();
  }();
  return file;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") ||
         host == "::1";
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Parses the URL without guessing a scheme: one without a scheme is refused.
service::Result<UrlParts> ParseUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error("out of memory");
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    if (url.find("://") == std::string::npos) return Error("unsupported protocol scheme \"\"");
    return Error(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  UrlParts parts;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) == CURLUE_OK) {
    parts.scheme = std::unique_ptr<char, CurlFree>(raw).get();
  }
  raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK) {
    parts.host = std::unique_ptr<char, CurlFree>(raw).get();
  }
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Error(fmt::format("unsupported protocol scheme \"{}\"", parts.scheme));
  }
  if (parts.host.empty()) return Error("no Host in request URL");
  return parts;
}

// The reply body as it arrives (decompressed), up to the cap. Returning less
// than was handed in makes libcurl end the exchange; nothing is thrown into
// libcurl.
struct BodySink {
  std::string body;
  const char* failure = nullptr;  // why the exchange was ended here
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > kMaxReplyBytes - sink->body.size()) {
    sink->failure = "reply body larger than the limit of 16 MiB";
    return 0;
  }
  try {
    sink->body.append(data, n);
  } catch (...) {
    sink->failure = "out of memory for the reply body";
    return 0;
  }
  return n;
}

// libcurl has no TLS handshake limit of its own: abort when the TCP
// connection stands but the handshake has not finished within the limit.
struct HandshakeWatch {
  CURL* handle = nullptr;
  bool tls = false;
  Clock::time_point start;
  bool expired = false;
};

int WatchHandshake(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<HandshakeWatch*>(user);
  if (!w->tls) return 0;
  curl_off_t connected = 0, handshaken = 0;
  curl_easy_getinfo(w->handle, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(w->handle, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  // A kept-alive connection reports no connect time: nothing to watch.
  if (connected <= 0 || handshaken > 0) return 0;
  const auto since_connect =
      Clock::now() - w->start - std::chrono::microseconds(connected);
  if (since_connect > kTlsHandshakeLimit) {
    w->expired = true;
    return 1;
  }
  return 0;
}

// What a hop needs besides its body: the URL's parts and the header lines,
// ready for libcurl.
struct Prepared {
  UrlParts parts;
  HeaderPlan plan;
  std::unique_ptr<curl_slist, SlistDeleter> lines;
};

service::Result<std::shared_ptr<const Prepared>> Prepare(
    const std::string& method, const std::string& url,
    const std::map<std::string, std::string>& headers) {
  auto parts = ParseUrl(url);
  if (!parts) return parts.error();
  auto plan = BuildHeaders(method, headers, UserAgent());
  if (!plan) return plan.error();
  auto prepared = std::make_shared<Prepared>();
  prepared->parts = std::move(parts).value();
  prepared->plan = std::move(plan).value();
  for (const auto& line : prepared->plan.lines) {
    curl_slist* next = curl_slist_append(prepared->lines.get(), line.c_str());
    if (!next) return Error("out of memory");
    prepared->lines.release();
    prepared->lines.reset(next);
  }
  return std::shared_ptr<const Prepared>(std::move(prepared));
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Idle easy handles kept for reuse: a reset handle costs less than a new one.
constexpr size_t kIdleHandles = 64;

}  // namespace

// One request from Submit to its callback. Queued in the inbox, then in
// flight hop by hop (a redirect re-arms the same transfer with the next
// URL), then done: the callback has its outcome and the transfer is freed.
struct SendLoop::Transfer {
  enum class State { Queued, InFlight, Done };

  HttpRequest request;  // the body and the connection cache are read from here
  ReplyFunc done;
  State state = State::Queued;
  // What the current hop sends: they change on a redirect.
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  bool sendBody = true;
  int redirects = 0;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<const Prepared> prepared;
  // The current hop's handle and what it points into.
  CURL* easy = nullptr;
  bool acquired = false;  // holds a use of request.connections
  BodySink sink;
  HandshakeWatch watch;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

struct SendLoop::Multi {
  CURLM* handle = nullptr;
  std::vector<CURL*> idle;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active;
  // The last preparation, used again while a hop has the same method, URL and
  // headers: one gateway's payloads mostly follow each other.
  struct Last {
    std::string method, url;
    std::map<std::string, std::string> headers;
    std::shared_ptr<const Prepared> prepared;
  } last;

  std::atomic<size_t>* inFlight = nullptr;  // the loop's count, lowered as callbacks return
  // Wakes the poll: an eventfd costs one write and one read per wake, where
  // curl_multi_wakeup's socket pair costs a send and two reads. Without one
  // (the descriptor could not be made) the loop uses curl_multi_wakeup.
  int wakeFd = -1;

  explicit Multi(std::atomic<size_t>* counter) : inFlight(counter) {
    GlobalInit();
    handle = curl_multi_init();
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }

  // Any thread: makes the loop's poll return.
  void Wake() {
    if (wakeFd >= 0) {
      const uint64_t one = 1;
      // A full counter (never, in practice) wakes the poll just the same.
      [[maybe_unused]] auto n = write(wakeFd, &one, sizeof one);
    } else if (handle) {
      curl_multi_wakeup(handle);
    }
  }

  // The loop thread: waits for socket activity, libcurl's own timers or Wake.
  void Poll() {
    curl_waitfd wake{wakeFd, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(handle, wakeFd >= 0 ? &wake : nullptr, wakeFd >= 0 ? 1 : 0, 1000, nullptr);
    if (wake.revents & CURL_WAIT_POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] auto n = read(wakeFd, &count, sizeof count);
    }
  }

  // The loop thread's steps of a transfer (defined below).
  void Begin(std::unique_ptr<Transfer> t);
  void StartHop(Transfer& t);
  void HopEnded(Transfer& t, CURLcode rc);
  void Finish(Transfer& t, service::Result<HttpReply> outcome);
  // Hands every finished hop to HopEnded.
  void Collect();
  // Ends every transfer in flight with the error.
  void AbortAll(const std::string& why);
  ~Multi() {
    for (CURL* c : idle) curl_easy_cleanup(c);
    if (handle) curl_multi_cleanup(handle);
    if (wakeFd >= 0) close(wakeFd);
  }

  service::Result<std::shared_ptr<const Prepared>> PrepareCached(
      const std::string& method, const std::string& url,
      const std::map<std::string, std::string>& headers) {
    if (last.prepared && last.method == method && last.url == url && last.headers == headers) {
      return last.prepared;
    }
    auto prepared = Prepare(method, url, headers);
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

namespace {

std::string FailText(const std::string& method, const std::string& url, const std::string& why) {
  // curl's reason can repeat the URL: its query values are masked there too.
  return service::RedactUrls(fmt::format("{} \"{}\": {}", method, service::RedactUrl(url), why));
}

// Sets every option of one hop on a reset handle.
void ArmHandle(SendLoop::Transfer& t, CURL* c, CURLSH* share) {
  const Prepared& prepared = *t.prepared;
  const UrlParts& parts = prepared.parts;
  t.sink = BodySink{};
  t.watch = HandshakeWatch{c, parts.scheme == "https", Clock::now(), false};
  t.errbuf[0] = 0;

  curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  if (share) {
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    // An https endpoint may speak HTTP/2: a gateway's requests then wait for
    // its one connection and share it instead of opening more.
    if (t.watch.tls) curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  // No TLS session is resumed: the loop's handles serve every gateway in
  // turn, and a session must not pass from one gateway to another. A kept-
  // alive connection needs no resumption.
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, scheme-checked
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);      // the path goes out as written
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (t.watch.tls && !CaFile().empty()) curl_easy_setopt(c, CURLOPT_CAINFO, CaFile().c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  if (t.deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - Clock::now());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  }
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  if (t.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (t.sendBody) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.request.body.data());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, prepared.lines.get());
  if (prepared.plan.accept_gzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t.sink);
  if (t.watch.tls) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &WatchHandshake);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t.watch);
  }

  // Proxies from the environment, as other HTTP clients read them (the
  // upper-case names too); loopback is never proxied.
  const ProxyEnv& env = Proxies();
  const std::string& proxy = IsLoopbackHost(parts.host) ? std::string()
                             : parts.scheme == "https"  ? env.https
                                                        : env.http;
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  // Set even when empty, or libcurl looks the variables up again for every request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, env.no_proxy.c_str());
}

// The error of a hop that libcurl ended with rc.
std::string HopError(const SendLoop::Transfer& t, CURLcode rc) {
  if (t.watch.expired) return "TLS handshake timeout";
  if (t.sink.failure) return t.sink.failure;
  if (rc == CURLE_OPERATION_TIMEDOUT && t.deadline) {
    return fmt::format("context deadline exceeded (Client.Timeout exceeded) ({})",
                       t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc));
  }
  return t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
}

}  // namespace

void SendLoop::Multi::Begin(std::unique_ptr<Transfer> owned) {
  Transfer& t = *owned;
  active.emplace(&t, std::move(owned));
  t.method = t.request.method.empty() ? "POST" : t.request.method;
  // Anything else would write its own request line and headers.
  if (!IsToken(t.method)) {
    return Finish(t, Error(fmt::format("net/http: invalid method {:?}", t.method)));
  }
  t.url = AppendQuery(t.request.url, t.request.params);
  t.headers = t.request.headers;
  const int64_t limit = t.request.timeout_seconds == 0 ? 30 : t.request.timeout_seconds;
  if (limit > 0) t.deadline = Clock::now() + std::chrono::seconds(limit);
  StartHop(t);
}

void SendLoop::Multi::StartHop(Transfer& t) {
  auto prepared = PrepareCached(t.method, t.url, t.headers);
  if (!prepared) return Finish(t, Error(FailText(t.method, t.url, prepared.error().text())));
  t.prepared = *prepared;
  t.easy = TakeHandle();
  if (!t.easy) return Finish(t, Error(FailText(t.method, t.url, "out of memory")));
  CURLSH* share = t.request.connections ? t.request.connections->Acquire() : nullptr;
  t.acquired = share != nullptr;
  ArmHandle(t, t.easy, share);
  if (CURLMcode rc = curl_multi_add_handle(handle, t.easy); rc != CURLM_OK) {
    return Finish(t, Error(FailText(t.method, t.url, curl_multi_strerror(rc))));
  }
  t.state = Transfer::State::InFlight;
}

void SendLoop::Multi::HopEnded(Transfer& t, CURLcode rc) {
  if (rc != CURLE_OK) {
    const std::string why = HopError(t, rc);
    return Finish(t, Error(FailText(t.method, t.url, why)));
  }
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  std::string location;
  char* raw = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &raw) == CURLE_OK && raw) location = raw;
  if (!IsRedirect(status) || location.empty()) {
    // libcurl reports 0 both for no header and for "Retry-After: 0"; either
    // way the caller's own backoff applies.
    curl_off_t retryAfter = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_RETRY_AFTER, &retryAfter) != CURLE_OK || retryAfter <= 0) {
      retryAfter = -1;
    }
    return Finish(t, HttpReply{status, std::move(t.sink.body), static_cast<int64_t>(retryAfter)});
  }
  if (t.redirects == kMaxRedirects) {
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
  if (auto next = ParseUrl(location); next && next->host != t.prepared->parts.host) {
    std::erase_if(t.headers, [](const auto& kv) {
      const auto key = CanonicalHeaderKey(kv.first);
      return key == "Authorization" || key == "Www-Authenticate" || key == "Cookie" ||
             key == "Cookie2";
    });
  }
  t.url = std::move(location);
  StartHop(t);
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

void SendLoop::Multi::Collect() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(handle, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    auto* t = reinterpret_cast<Transfer*>(priv);
    const CURLcode rc = msg->data.result;
    // msg points into the handle: read before the handle is reused.
    if (t && active.contains(t)) HopEnded(*t, rc);
  }
}

void SendLoop::Multi::AbortAll(const std::string& why) {
  while (!active.empty()) {
    Transfer& t = *active.begin()->second;
    Finish(t, Error(FailText(t.method.empty() ? t.request.method : t.method,
                             t.url.empty() ? t.request.url : t.url, why)));
  }
}

SendLoop::SendLoop() : multi_(std::make_unique<Multi>(&in_flight_)) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

SendLoop::~SendLoop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  multi_->Wake();
  if (thread_.joinable()) thread_.join();
}

void SendLoop::Submit(HttpRequest request, ReplyFunc done) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && multi_->handle) {
      inbox_.push_back(std::move(t));
      t = nullptr;
      // A loop that is awake takes the inbox before it polls again; one wake
      // is enough for any number of requests.
      wake = std::exchange(asleep_, false);
    }
  }
  if (!t) {
    if (wake) multi_->Wake();
    return;
  }
  ReplyFunc failed = std::move(t->done);
  const std::string why = FailText(t->request.method.empty() ? "POST" : t->request.method,
                                   t->request.url, "send loop stopped");
  t.reset();
  try {
    failed(Error(why));
  } catch (...) {
  }
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

service::Result<HttpReply> SendLoop::Send(const HttpRequest& request) {
  std::promise<service::Result<HttpReply>> promise;
  auto outcome = promise.get_future();
  Submit(request, [&promise](service::Result<HttpReply> reply) { promise.set_value(std::move(reply)); });
  return outcome.get();
}

void SendLoop::Run(std::stop_token) {
  std::vector<std::unique_ptr<Transfer>> arrived;
  while (true) {
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      asleep_ = false;
      arrived.swap(inbox_);
      stopping = stopping_;
    }
    for (auto& t : arrived) {
      if (stopping) {
        Transfer& raw = *t;
        multi_->active.emplace(&raw, std::move(t));
      } else {
        multi_->Begin(std::move(t));
      }
    }
    arrived.clear();
    if (stopping) break;
    int running = 0;
    curl_multi_perform(multi_->handle, &running);
    multi_->Collect();
    {
      // What the callbacks submitted starts before the loop sleeps.
      std::lock_guard lock(mu_);
      if (!inbox_.empty() || stopping_) continue;
      asleep_ = true;
    }
    multi_->Poll();
  }
  multi_->AbortAll("send loop stopped");
}

SendLoop& DefaultSendLoop() {
  static SendLoop loop;
  return loop;
}

}  // namespace srv
