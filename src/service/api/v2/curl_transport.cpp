#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "service/api/v2/proxy.h"
#include "service/base/redact.h"
#include "service/api/v2/transport.h"

namespace service::api::v2 {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderSlist = std::unique_ptr<curl_slist, SlistDeleter>;

// Never throws into libcurl: out of memory ends the exchange instead.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
  } catch (...) {
    return 0;
  }
  return size * count;
}

// An HTTP token: letters, digits and !#$%&'*+-.^_`|~.
bool IsHeaderName(std::string_view name) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kSymbols.find(c) == kSymbols.npos) {
      return false;
    }
  }
  return true;
}

// The scheme and host of an absolute URL, for the proxy rule.
std::pair<std::string_view, std::string_view> SchemeAndHost(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  auto rest = url.substr(sep + 3);
  return {url.substr(0, sep), rest.substr(0, rest.find_first_of("/?#"))};
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpReply> Send(const HttpRequest& request) override {
    EasyHandle easy(curl_easy_init());
    if (!easy) return Fail(request, "cannot create an HTTP handle");
    CURL* h = easy.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    HttpReply reply;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Path segments go out as given: no removal of "." and ".." segments, so
    // an argument of ".." cannot move a request to another resource.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Every exchange on a connection of its own, closed afterwards.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    if (request.timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);

    // The proxy is chosen here, not by libcurl, which ignores upper-case
    // HTTP_PROXY; an empty proxy text turns its own environment lookup off.
    auto [scheme, host] = SchemeAndHost(request.url);
    ProxySetting proxy = ProxyFor(scheme, host);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

    HeaderSlist connect_to;
    for (const auto& entry : options_.connect_to) {
      connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));
    }
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());

    HeaderSlist headers;
    for (const auto& [name, value] : request.headers) {
      // A line break in a header (a token from a reply, say) would add
      // headers of its own; such a request is refused, the value not shown.
      if (!IsHeaderName(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos) {
        return Fail(request, "invalid header field \"" + name + "\"");
      }
      // "Name;" is libcurl's form for a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      return Fail(request, error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    const char* content_type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type != nullptr) reply.content_type = content_type;
    return reply;
  }

 private:
  // "GET "url": reason": the address is repeated, as callers expect to see
  // it, with any password and query value in it redacted, also where
  // libcurl's reason repeats a URL.
  static Error Fail(const HttpRequest& request, std::string_view why) {
    return Error(RedactUrls(request.method + " \"" + RedactUrl(request.url) + "\": " + std::string(why)));
  }

  CurlOptions options_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace service::api::v2
