/*
 * Talks to InfluxDB over HTTP with libcurl. The address is checked once, when the client is made;
 * Ping, Write and Query then each build a URL, pass it through Exchange on a curl handle of its
 * own and judge the status themselves, because Exchange fails only when the transfer does. The
 * client's fields are const, so calls share no changing state in it.
 */
#include "service/db/influx/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <cctype>

#include "service/json/json.h"

namespace service::db::influx {
namespace {

constexpr size_t kMaxReply = 64 << 20;

struct Reply {
  long status = 0;
  std::string body;
  std::string version;
};

// curl hands over the body in pieces, and size * n is the length of one. The data already taken
// plus the new piece may reach 64 MiB (67108864 bytes); one byte more returns a short count, which
// curl treats as a write error.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * n > kMaxReply) return 0;  // ends the transfer with an error
  body->append(data, size * n);
  return size * n;
}

// Runs once for each header line. The data has no terminating null, so the length check must come
// before strncasecmp; "X-Influxdb-Version: abc\r\n" leaves "abc". Lines of no interest still
// return their full size, since a smaller count would abort the transfer.
size_t Header(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "x-influxdb-version:";
  if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    static_cast<Reply*>(out)->version = std::string(line);
  }
  return size * n;
}

// "a b&c" becomes "a%20b%26c", so a name or query text stays within its own URL parameter. curl
// allocates the result, hence the copy before curl_free.
std::string Escape(CURL* c, const std::string& s) {
  char* e = curl_easy_escape(c, s.c_str(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

}  // namespace

Error CheckAddress(const std::string& address) {
  const auto fail = [&](const std::string& why) { return Error("parse \"" + address + "\": " + why); };
  auto scheme_end = address.find("://");
  if (scheme_end == std::string::npos) return fail("missing scheme");
  const std::string scheme = address.substr(0, scheme_end);
  std::string rest = address.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return fail("missing ']' in host");
    // "[::1]:8086" has its closing bracket at index 4, which gives host "::1" and port "8086".
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return fail("invalid port after host");
      port = rest.substr(close + 2);
    }
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return fail("invalid IPv6 host");
  } else {
    // The last colon separates the port, so an unbracketed "::1" splits into host ":" and port "1"
    // and fails on the colon in the host. Without a colon the port stays empty, which passes.
    auto colon = rest.rfind(':');
    if (colon != std::string::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._~%").find(c) == std::string_view::npos)
        return fail(std::string("invalid character \"") + c + "\" in host name");
    }
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid port \":" + port + "\" after host");
  if (scheme != "http" && scheme != "https") {
    return Error("Unsupported protocol scheme: " + scheme + ", your address must start with http:// or https://");
  }
  if (host.empty()) return fail("missing host");
  return {};
}

Result<std::shared_ptr<HttpClient>> HttpClient::New(const std::string& address, std::string username,
                                                    std::string password) {
  if (auto err = CheckAddress(address)) return err;
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<HttpClient>(new HttpClient(address, std::move(username), std::move(password)));
}

namespace {

Result<Reply> Exchange(const std::string& url, const std::string* body, const std::string& user,
                       const std::string& pass, std::chrono::seconds timeout) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return Error("influx: cannot make an HTTP request");
  Reply reply;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which would disturb other threads of the process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  if (!user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, pass.c_str());
  }
  if (body != nullptr) {
    // Setting the fields turns the request into a POST; with a null body it stays a GET. curl
    // keeps the pointer without copying, so the body must live until perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return Error(std::string("influx: ") + curl_easy_strerror(rc));
  return reply;
}

// The error text of a failed reply: its JSON "error" member, or the body.
Error ReplyError(const Reply& r) {
  auto v = json::Parse(r.body);
  if (v.ok()) {
    if (const Value* e = v->find("error"); e && e->is_string()) return Error(e->as_string());
  }
  return Error("influx: status " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
}

}  // namespace

Result<std::string> HttpClient::Ping() {
  auto r = Exchange(address_ + "/ping", nullptr, username_, password_, timeout_);
  if (!r) return r.error();
  if (r->status != 204 && r->status != 200) return ReplyError(*r);
  return r->version;
}

Error HttpClient::Write(const std::string& db, const std::vector<Point>& points) {
  std::string body;
  for (const auto& p : points) body += LineProtocol(p) + "\n";
  CURL* c = curl_easy_init();
  // precision=ns must match Point::time_ns, or the server would read the times in another unit.
  const std::string url = address_ + "/write?db=" + Escape(c, db) + "&precision=ns";
  curl_easy_cleanup(c);
  auto r = Exchange(url, &body, username_, password_, timeout_);
  if (!r) return r.error();
  if (r->status != 204 && r->status != 200) return ReplyError(*r);
  return {};
}

Result<Value> HttpClient::Query(const std::string& db, const std::string& query) {
  CURL* c = curl_easy_init();
  const std::string url = address_ + "/query?db=" + Escape(c, db) + "&q=" + Escape(c, query);
  curl_easy_cleanup(c);
  auto r = Exchange(url, nullptr, username_, password_, timeout_);
  if (!r) return r.error();
  if (r->status != 200) return ReplyError(*r);
  auto v = json::Parse(r->body);
  if (!v) return Error("influx: " + v.error().text());
  // A statement that failed is reported inside a 200 reply.
  if (const Value* results = v->find("results"); results && results->is_list()) {
    // The first error found becomes the result, and the results of the other statements are
    // dropped with it.
    for (const auto& res : results->as_list()) {
      if (const Value* e = res.find("error"); e && e->is_string()) return Error(e->as_string());
    }
  }
  return std::move(v).value();
}

}  // namespace service::db::influx
