#pragma once
// One request on its way through the send loop (srv/send_loop.h): what each
// of its hops (the request, then each redirect it follows) sends, how a
// libcurl handle is set up for a hop, and how a hop's end reads. The loop
// owns the transfers and their handles; nothing here touches a multi handle.
//
//   auto prepared = Prepare(t.method, t.url, t.headers);   // once per URL and headers
//   t.prepared = *prepared;
//   ArmHandle(t, easy, share);                              // then add easy to the multi
//   ...                                                     // libcurl ended the hop with rc
//   if (rc != CURLE_OK) Fail(FailText(t.method, t.url, HopError(t, rc)));
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "service/base/error.h"
#include "srv/send_loop.h"
#include "srv/wire.h"

namespace srv::detail {

using Clock = std::chrono::steady_clock;

inline constexpr int kMaxRedirects = 10;

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Parses the URL without guessing a scheme: one without a scheme, or with
// another than http or https, is refused, and so is one without a host.
service::Result<UrlParts> ParseUrl(const std::string& url);

// What a hop needs besides its body: the URL's parts and the header lines,
// ready for libcurl.
struct Prepared {
  UrlParts parts;
  HeaderPlan plan;
  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistDeleter> lines;
};
service::Result<std::shared_ptr<const Prepared>> Prepare(
    const std::string& method, const std::string& url,
    const std::map<std::string, std::string>& headers);

// The reply body as it arrives (decompressed), up to the cap of 16 MiB.
// Returning less than was handed in makes libcurl end the exchange; nothing
// is thrown into libcurl.
struct BodySink {
  std::string body;
  const char* failure = nullptr;  // why the exchange was ended here
};

// libcurl has no TLS handshake limit of its own, and reports a new
// connection's connect time only once its handshake is done too. The
// handshake starts when libcurl first waits to read from a new connection
// (while TCP connects it only waits to write); the loop ends a hop whose
// handshake has not finished 10 s later.
struct HandshakeWatch {
  CURL* handle = nullptr;
  bool tls = false;
  std::optional<Clock::time_point> since;  // the handshake's start
  bool expired = false;
  bool done = false;  // handshaken, or a kept-alive connection: nothing to watch
};
// libcurl waits to read from the hop's connection.
void NoteReading(HandshakeWatch& w);
// Whether the hop's handshake has run past the limit (then marked expired).
bool HandshakeExpired(HandshakeWatch& w, Clock::time_point now);

bool IsRedirect(long status);

// One request from Submit to its callback. Queued in the inbox, then in
// flight hop by hop (a redirect re-arms the same transfer with the next
// URL), then done: the callback has its outcome and the transfer is freed.
struct Transfer {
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

// Sets every option of one hop on a reset handle, share being the gateway's
// connection cache (null: a fresh connection, closed afterwards).
void ArmHandle(Transfer& t, CURL* c, CURLSH* share);

// The error of a hop that libcurl ended with rc.
std::string HopError(const Transfer& t, CURLcode rc);

// "METHOD \"url\": why", with the URL's password and query values masked.
std::string FailText(const std::string& method, const std::string& url, const std::string& why);

}  // namespace srv::detail
