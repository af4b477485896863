// Date functions. Times print in the local zone unless a zone is named;
// `date` and friends take a time or an integer count of seconds since the
// epoch, and format the current time for any other value.
#include <chrono>

#include "service/gateway/template/go_time.h"
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/support.h"

namespace service::tmpl::funcs {
namespace {

// The instant a date argument stands for.
Time Instant(const TValue& v) {
  if (v.kind() == Kind::Time) return v.as_time();
  if (v.kind() == Kind::Int &&
      (v.int_type() == IntType::Int || v.int_type() == IntType::Int64 || v.int_type() == IntType::Int32))
    return Time{v.as_int(), 0, 0, "UTC"};
  return Now();
}

Time InZone(const Time& t, std::string_view zone) {
  if (auto z = ZoneTime(t.sec, t.nsec, zone)) return *z;
  return Time{t.sec, t.nsec, 0, "UTC"};  // an unknown zone shows UTC
}

Result<TValue> Text(std::string s) { return TValue::String(std::move(s)); }

}  // namespace

void AddDateFuncs(FuncMap& m) {
  using P = Param;
  Add(m, "now", {}, false, [](Args) -> Result<TValue> { return TValue::FromTime(Now()); });
  Add(m, "date", {P::String, P::Any}, false, [](Args a) {
    const Time t = Instant(a[1]);
    return Text(FormatTime(LocalTime(t.sec, t.nsec), a[0].as_string()));
  });
  auto in_zone = [](Args a) { return Text(FormatTime(InZone(Instant(a[1]), a[2].as_string()), a[0].as_string())); };
  Add(m, "dateInZone", {P::String, P::Any, P::String}, false, in_zone);
  Add(m, "date_in_zone", {P::String, P::Any, P::String}, false, in_zone);
  Add(m, "htmlDate", {P::Any}, false, [](Args a) {
    const Time t = Instant(a[0]);
    return Text(FormatTime(LocalTime(t.sec, t.nsec), "2006-01-02"));
  });
  Add(m, "htmlDateInZone", {P::Any, P::String}, false,
      [](Args a) { return Text(FormatTime(InZone(Instant(a[0]), a[1].as_string()), "2006-01-02")); });
  auto modify = [](Args a) -> Result<TValue> {
    // A duration that does not parse leaves the time as it is.
    Time t = a[1].as_time();
    auto d = ParseDuration(a[0].as_string());
    if (!d.ok()) return TValue::FromTime(t);
    int64_t ns = static_cast<int64_t>(t.nsec) + *d % 1000000000;
    int64_t sec = t.sec + *d / 1000000000 + (ns >= 1000000000 ? 1 : ns < 0 ? -1 : 0);
    ns = (ns % 1000000000 + 1000000000) % 1000000000;
    Time out = t;
    out.sec = sec;
    out.nsec = static_cast<int32_t>(ns);
    // A time in the local zone stays there, with the offset valid at the new
    // instant (across a daylight-saving change); other zones keep their offset.
    const Time was_local = LocalTime(t.sec, t.nsec);
    if (was_local.offset == t.offset && was_local.zone == t.zone) out = LocalTime(sec, out.nsec);
    return TValue::FromTime(out);
  };
  Add(m, "dateModify", {P::String, P::Time}, false, modify);
  Add(m, "date_modify", {P::String, P::Time}, false, modify);
  Add(m, "ago", {P::Any}, false, [](Args a) {
    const Time t = Instant(a[0]);
    const Time now = Now();
    // Durations are whole nanoseconds in 64 bits: far-off times saturate.
    __int128 diff = static_cast<__int128>(now.sec - t.sec) * 1000000000 + (now.nsec - t.nsec);
    if (diff > INT64_MAX) return Text(FormatDuration(INT64_MAX));
    if (diff < INT64_MIN) return Text(FormatDuration(INT64_MIN));
    // Rounded to whole seconds, halves away from zero.
    int64_t diff_ns = static_cast<int64_t>(diff);
    int64_t secs = diff_ns / 1000000000;
    int64_t rem = diff_ns % 1000000000;
    if (rem >= 500000000) ++secs;
    if (rem <= -500000000) --secs;
    __int128 rounded = static_cast<__int128>(secs) * 1000000000;
    if (rounded > INT64_MAX || rounded < INT64_MIN) return Text(FormatDuration(diff_ns));
    return Text(FormatDuration(static_cast<int64_t>(rounded)));
  });
  Add(m, "toDate", {P::String, P::String}, false, [](Args a) -> Result<TValue> {
    auto t = ParseTime(a[0].as_string(), a[1].as_string());
    return TValue::FromTime(t.ok() ? *t : ZeroTime());
  });
  Add(m, "unixEpoch", {P::Time}, false, [](Args a) { return Text(std::to_string(a[0].as_time().sec)); });
}

}  // namespace service::tmpl::funcs
