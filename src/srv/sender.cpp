#include "srv/sender.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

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

// One handle per sending thread. A handle keeps a small event loop of its
// own (with a wakeup socket pair), so a new handle per payload costs a dozen
// system calls; what a reset keeps is switched off below, so without a
// connection cache every payload still gets a new connection, a new DNS
// lookup and a full TLS handshake. The handle's own cache is never used for
// reuse: a kept-alive connection lives in the pipeline's Connections only.
CURL* ThreadHandle() {
  thread_local std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  return handle.get();
}

// Resets the thread's handle when an exchange ends, so that between payloads
// it holds no pointer into the ended exchange (error buffer, headers, body)
// and is attached to no pipeline's connection cache.
struct ResetWhenDone {
  CURL* handle;
  Connections* connections = nullptr;  // acquired for this exchange
  ~ResetWhenDone() {
    if (connections) {
      curl_easy_setopt(handle, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
      connections->Release();
    }
    curl_easy_reset(handle);
  }
};

struct Hop {
  long status = 0;
  std::string body;
  std::string location;  // absolute redirect target, if any
};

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

// A pipeline sends one gateway's request again and again from its own
// thread, so the thread keeps its last preparation and uses it again while
// the method, the URL and the headers stay the same.
service::Result<std::shared_ptr<const Prepared>> PrepareCached(
    const std::string& method, const std::string& url,
    const std::map<std::string, std::string>& headers) {
  struct Last {
    std::string method, url;
    std::map<std::string, std::string> headers;
    std::shared_ptr<const Prepared> prepared;
  };
  thread_local Last last;
  if (last.prepared && last.method == method && last.url == url && last.headers == headers) {
    return last.prepared;
  }
  auto prepared = Prepare(method, url, headers);
  if (prepared) last = Last{method, url, headers, *prepared};
  return prepared;
}

service::Result<Hop> Exchange(const std::string& method, const std::string& url,
                              const Prepared& prepared, const std::string* body,
                              std::optional<Clock::time_point> deadline,
                              Connections* connections) {
  const UrlParts& parts = prepared.parts;
  const HeaderPlan& plan = prepared.plan;
  CURL* c = ThreadHandle();
  if (!c) return Error("out of memory");
  CURLSH* share = connections ? connections->Acquire() : nullptr;
  const ResetWhenDone reset{c, share ? connections : nullptr};
  char errbuf[CURL_ERROR_SIZE] = {0};
  Hop hop;
  BodySink sink;
  HandshakeWatch watch{c, parts.scheme == "https", Clock::now(), false};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (share) {
    curl_easy_setopt(c, CURLOPT_SHARE, share);
  } else {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed by Send, scheme-checked
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);      // the path goes out as written
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (watch.tls && !CaFile().empty()) curl_easy_setopt(c, CURLOPT_CAINFO, CaFile().c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  }
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, prepared.lines.get());
  if (plan.accept_gzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (watch.tls) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &WatchHandshake);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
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

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (watch.expired) return Error("TLS handshake timeout");
    if (sink.failure) return Error(sink.failure);
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline) {
      return Error(fmt::format("context deadline exceeded (Client.Timeout exceeded) ({})",
                               errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }
    return Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
  hop.body = std::move(sink.body);
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    hop.location = location;
  }
  return hop;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

const std::string& UserAgent() {
  static const std::string agent =
      fmt::format("gateway-httpclient/0.1.0 libcurl/{}", curl_version_info(CURLVERSION_NOW)->version);
  return agent;
}

service::Result<HttpReply> Send(const HttpRequest& request) {
  GlobalInit();
  std::string method = request.method.empty() ? "POST" : request.method;
  // Anything else would write its own request line and headers.
  if (!IsToken(method)) return Error(fmt::format("net/http: invalid method {:?}", method));
  std::string url = AppendQuery(request.url, request.params);
  auto headers = request.headers;
  bool send_body = true;
  const int64_t limit = request.timeout_seconds == 0 ? 30 : request.timeout_seconds;
  std::optional<Clock::time_point> deadline;
  if (limit > 0) deadline = Clock::now() + std::chrono::seconds(limit);

  auto fail = [&](const std::string& why) {
    return Error(service::RedactUrls(fmt::format("{} \"{}\": {}", method, service::RedactUrl(url), why)));
  };

  for (int redirects = 0;; ++redirects) {
    auto prepared = PrepareCached(method, url, headers);
    if (!prepared) return fail(prepared.error().text());
    const UrlParts& parts = (*prepared)->parts;
    auto hop = Exchange(method, url, **prepared, send_body ? &request.body : nullptr, deadline,
                        request.connections.get());
    if (!hop) return fail(hop.error().text());
    if (!IsRedirect(hop->status) || hop->location.empty()) {
      return HttpReply{hop->status, std::move(hop->body)};
    }
    if (redirects == kMaxRedirects) return fail("stopped after 10 redirects");
    // 301/302/303 turn into a GET without body; 307/308 repeat the request.
    if (hop->status <= 303 && method != "GET" && method != "HEAD") {
      method = "GET";
      send_body = false;
    }
    // Credentials stay with the host they were configured for.
    if (auto next = ParseUrl(hop->location); next && next->host != parts.host) {
      std::erase_if(headers, [](const auto& kv) {
        const auto key = CanonicalHeaderKey(kv.first);
        return key == "Authorization" || key == "Www-Authenticate" || key == "Cookie" ||
               key == "Cookie2";
      });
    }
    url = hop->location;
  }
}

}  // namespace srv
