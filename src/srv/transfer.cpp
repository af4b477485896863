#include "srv/transfer.h"

#include <cstdlib>

#include <fmt/format.h>

#include "service/base/redact.h"

namespace srv::detail {

namespace {

using service::Error;

constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
constexpr size_t kMaxReplyBytes = size_t{16} << 20;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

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

}  // namespace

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

void NoteReading(HandshakeWatch& w) {
  if (!w.tls || w.done || w.since) return;
  long connects = 0;
  curl_off_t handshaken = 0;
  curl_easy_getinfo(w.handle, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(w.handle, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  if (connects == 0 || handshaken > 0) {
    w.done = true;  // a kept-alive connection, or handshaken already
    return;
  }
  w.since = Clock::now();
}

bool HandshakeExpired(HandshakeWatch& w, Clock::time_point now) {
  if (!w.since || w.done) return false;
  curl_off_t handshaken = 0;
  curl_easy_getinfo(w.handle, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  if (handshaken > 0) {
    w.done = true;
    return false;
  }
  if (now - *w.since <= kTlsHandshakeLimit) return false;
  w.expired = true;
  return true;
}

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

std::string FailText(const std::string& method, const std::string& url, const std::string& why) {
  // curl's reason can repeat the URL: its query values are masked there too.
  return service::RedactUrls(fmt::format("{} \"{}\": {}", method, service::RedactUrl(url), why));
}

void ArmHandle(Transfer& t, CURL* c, CURLSH* share) {
  const Prepared& prepared = *t.prepared;
  const UrlParts& parts = prepared.parts;
  t.sink = BodySink{};
  t.watch = HandshakeWatch{};
  t.watch.handle = c;
  t.watch.tls = parts.scheme == "https";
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

std::string HopError(const Transfer& t, CURLcode rc) {
  if (t.watch.expired) return "TLS handshake timeout";
  if (t.sink.failure) return t.sink.failure;
  if (rc == CURLE_OPERATION_TIMEDOUT && t.deadline) {
    return fmt::format("context deadline exceeded (Client.Timeout exceeded) ({})",
                       t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc));
  }
  return t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
}


}  // namespace srv::detail
