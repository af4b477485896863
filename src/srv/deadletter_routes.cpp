// The dead letters of the spooled gateways: listed, put back into their
// gateway's spool, or deleted. Only served with delivery.mode "spool".
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "service/json/json.h"
#include "service/restful-api/http_error.h"
#include "srv/httpclient.h"

namespace srv {

namespace http = service::http;
using service::Value;
using service::ValueList;
using service::ValueMap;
using service::restful::NewHTTPError;

namespace {

constexpr size_t kDefaultPage = 100;
constexpr size_t kLargestPage = 1'000;
constexpr size_t kShownPayloadBytes = 4 << 10;

// A non-negative integer query parameter; nullopt when it is absent.
std::optional<size_t> Count(const http::Request& request, std::string_view name, bool& bad) {
  auto text = request.QueryParam(name);
  // An empty value counts as absent, so "limit=" gives the default.
  if (!text || text->empty()) return std::nullopt;
  size_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // A minus sign, a value past the range of size_t and trailing text as in "10x" all set bad. It
  // is not cleared on success, so one flag can serve several calls.
  if (ec != std::errc() || end != text->data() + text->size()) bad = true;
  return n;
}

// At most `limit` bytes, cut before a UTF-8 sequence rather than inside one.
std::string_view Prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // With limit 4 and a three-byte character in bytes 3 to 5, text[4] is a continuation byte, so
  // cut moves back to 3 and the character is left out whole. text[cut] is in range because the
  // text is longer than limit.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// UTC, with milliseconds: "2026-12-18T09:30:00.125Z".
std::string Rfc3339(int64_t unixMs) {
  const std::time_t secs = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  // gmtime_r writes into the local tm, where gmtime would use a buffer shared between threads.
  gmtime_r(&secs, &tm);
  // tm counts years from 1900 and months from 0, hence the offsets: 1500 gives
  // "1970-01-01T00:00:01.500Z".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unixMs % 1000);
}

}  // namespace

http::Outcome HttpClient::deadLetters(http::Exchange& x) {
  bool bad = false;
  // A limit above the largest page is lowered without an error: limit=5000 becomes 1000, and the
  // reply states the value used.
  const size_t limit = std::min(Count(x.request(), "limit", bad).value_or(kDefaultPage), kLargestPage);
  const size_t offset = Count(x.request(), "offset", bad).value_or(0);
  // Checked after both calls, so either parameter can cause the 400 before the spools are asked.
  if (bad) return NewHTTPError(400, "deadletters", "limit和offset须为非负整数");
  const std::string gateway = x.request().QueryParam("gateway").value_or("");
  // One byte past the shown part tells whether it was cut.
  auto page = options_.spools->DeadLetters(gateway, limit, offset, kShownPayloadBytes + 1);
  if (!page) return NewHTTPError(500, "deadletters", page.error().text());
  ValueList items;
  for (const auto& d : page->first) {
    // A body of exactly 4096 bytes is shown whole. For a longer one up to 4097 bytes are
    // requested, so Prefix sees the excess and cuts at a character boundary, which can leave fewer
    // than 4096.
    const std::string_view payload = Prefix(d.body, kShownPayloadBytes);
    items.push_back(Value(ValueMap{
        {"id", Value(static_cast<long long>(d.id))},
        {"gatewayId", Value(d.gatewayId)},
        {"gatewayName", Value(d.gatewayName)},
        {"node", Value(d.node)},
        {"time", Value(Rfc3339(d.timeMs))},
        {"status", Value(static_cast<long long>(d.status))},
        {"reply", Value(d.reply)},
        {"payload", Value(payload)},
        {"payloadBytes", Value(static_cast<long long>(d.bodyBytes))},
        {"truncated", Value(payload.size() < d.bodyBytes)},
    }));
  }
  // Keeps browsers and proxies from storing a reply that carries message payloads.
  x.response().headers().Set("Cache-Control", "no-store");
  x.response().Json(200, service::json::Encode(Value(ValueMap{
                             {"total", Value(static_cast<long long>(page->second))},
                             {"limit", Value(static_cast<long long>(limit))},
                             {"offset", Value(static_cast<long long>(offset))},
                             {"deadletters", Value(std::move(items))},
                         })));
  return {};
}

// Moves the dead letters of the gateway named in the query back and replies with their number; an
// absent name is passed on as empty text.
http::Outcome HttpClient::replayDeadLetters(http::Exchange& x) {
  auto moved = options_.spools->Replay(x.request().QueryParam("gateway").value_or(""));
  if (!moved) return NewHTTPError(500, "deadletters", moved.error().text());
  // Comes after Replay so that the letters are already back when the gateway is woken; a failed
  // replay returns before this.
  gateway_->WakeSpooled();
  x.response().Json(200, service::json::Encode(
                             Value(ValueMap{{"replayed", Value(static_cast<long long>(*moved))}})));
  return {};
}

// Takes the same path as the replay but without the wake-up, since a deletion adds nothing to
// send.
http::Outcome HttpClient::deleteDeadLetters(http::Exchange& x) {
  auto deleted = options_.spools->DeleteDeadLetters(x.request().QueryParam("gateway").value_or(""));
  if (!deleted) return NewHTTPError(500, "deadletters", deleted.error().text());
  x.response().Json(200, service::json::Encode(
                             Value(ValueMap{{"deleted", Value(static_cast<long long>(*deleted))}})));
  return {};
}

}  // namespace srv
