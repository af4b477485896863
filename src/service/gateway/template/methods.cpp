// The methods that templates call on times, months, weekdays and durations,
// and the lookup of a record type's own methods.
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "service/gateway/template/func.h"
#include "service/gateway/template/go_time.h"

namespace service::tmpl {
namespace {

// Compared with Time::sec in IsZero and used as the origin for Truncate and Round. It is negative
// because that instant lies before 1970.
constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kSecond = 1000000000;
constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

using Args = std::span<const TValue>;
using MethodTable = std::map<std::string, Method, std::less<>>;

// Wraps nanoseconds as an integer tagged Duration. The tag matters: FindMethod and StringerText
// choose the duration behaviour by int_type, so a plain Int would have no methods and no text
// form.
TValue Duration(int64_t ns) { return TValue::Int(ns, IntType::Duration); }

// Clamps to the 64-bit range instead of wrapping. Callers do their arithmetic in 128 bits first
// and narrow only here, so an overflow is still visible when it arrives.
int64_t Saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Nanoseconds since 1970 as a 128-bit count.
__int128 Nanos(const Time& t) { return static_cast<__int128>(t.sec) * kSecond + t.nsec; }

// The instant `ns` shown in the zone of `like`: a local time stays local
// (with the offset valid at the new instant), other zones keep their offset.
Time At(const Time& like, __int128 ns) {
  // Division truncates toward zero, so an instant before 1970 can leave a negative remainder. The
  // fix-up below keeps nsec within 0 to 999999999: ns = -1 gives sec 0 and rem -1, which become
  // sec -1 and rem 999999999.
  __int128 sec = ns / kSecond;
  __int128 rem = ns % kSecond;
  if (rem < 0) {
    rem += kSecond;
    --sec;
  }
  const int64_t s = static_cast<int64_t>(sec);
  const int32_t n = static_cast<int32_t>(rem);
  // The offset is looked up afresh, because adding a duration can cross a daylight saving change.
  if (IsLocal(like)) return LocalTime(s, n);
  Time out = like;
  out.sec = s;
  out.nsec = n;
  return out;
}

// The instant of a calendar reading in the zone of `like`. For the local
// zone the offset is the one in force at that reading (tried at the reading
// taken as UTC, then corrected once), as the reference resolves it.
Time FromCivil(const Time& like, int64_t civil_sec, int32_t nsec) {
  // With a fixed offset the conversion is a plain subtraction, and copying `like` keeps its zone
  // name and offset.
  if (!IsLocal(like)) {
    Time out = like;
    out.sec = civil_sec - like.offset;
    out.nsec = nsec;
    return out;
  }
  // Example: a zone moves from UTC-5 to UTC-4 at 07:00 UTC, and the reading is 03:30. Taken as
  // UTC, 03:30 is before the change, so the first guess is -5h and gives 08:30 UTC. The offset
  // there is -4h, which differs, so the result becomes 07:30 UTC.
  int32_t off = LocalTime(civil_sec).offset;
  int64_t utc = civil_sec - off;
  const int32_t at_utc = LocalTime(utc).offset;
  if (at_utc != off) utc = civil_sec - at_utc;
  return LocalTime(utc, nsec);
}

// The UTC test comes first, so a local time whose zone is UTC is named "UTC" and not "Local". For
// other local times the name follows the TZ variable: unset gives "Local", set but empty gives
// "UTC", and a leading colon is dropped from the rest.
std::string LocationName(const Time& t) {
  if (t.offset == 0 && t.zone == "UTC") return "UTC";
  if (IsLocal(t)) {
    const char* tz = std::getenv("TZ");
    if (!tz) return "Local";
    if (!*tz) return "UTC";
    return tz[0] == ':' ? tz + 1 : tz;
  }
  return "";
}

// Builds a record whose text is the location name and hands it out behind a pointer. StringerText
// looks through a pointer to a record, so the value prints as its name.
TValue LocationValue(const Time& t) {
  auto r = std::make_shared<Record>();
  r->type_name = "time.Location";
  r->text = LocationName(t);
  return TValue::Pointer(TValue::FromRecord(std::move(r)));
}

// Adapts a function of the receiver alone to the Method signature. The parameter list is empty,
// and the argument span is ignored.
template <typename F>
Method M0(F f) {
  return Method{{}, [f](const TValue& recv, Args) -> Result<TValue> { return f(recv); }};
}

// Entry for a method with several results. The body computes nothing and returns a default value;
// what the entry carries is the result count, so a lookup finds the name and can tell it from an
// unknown method.
Method Multi(int results) {
  return Method{{}, [](const TValue&, Args) -> Result<TValue> { return TValue(); }, results};
}

// The table is built once, on the first call, and is not changed afterwards. FindMethod returns
// pointers into it, so entries must not be removed or replaced later.
const MethodTable& TimeMethods() {
  static const MethodTable table = [] {
    MethodTable m;
    // Adds the zone offset before splitting into calendar fields, so Year, Hour, Weekday and the
    // rest describe the wall clock of the value's own zone. Unix and its relatives use the instant
    // without the offset.
    auto civil = [](const TValue& r) { return ToCivil(r.as_time().sec + r.as_time().offset); };
    m["Year"] = M0([civil](const TValue& r) { return TValue::Int(civil(r).year); });
    m["Month"] = M0([civil](const TValue& r) { return TValue::Int(civil(r).month, IntType::Month); });
    m["Day"] = M0([civil](const TValue& r) { return TValue::Int(civil(r).day); });
    m["Hour"] = M0([civil](const TValue& r) { return TValue::Int(civil(r).hour); });
    m["Minute"] = M0([civil](const TValue& r) { return TValue::Int(civil(r).minute); });
    m["Second"] = M0([civil](const TValue& r) { return TValue::Int(civil(r).second); });
    m["YearDay"] = M0([civil](const TValue& r) { return TValue::Int(civil(r).yday); });
    m["Weekday"] = M0([civil](const TValue& r) { return TValue::Int(civil(r).weekday, IntType::Weekday); });
    m["Nanosecond"] = M0([](const TValue& r) { return TValue::Int(r.as_time().nsec); });
    m["Unix"] = M0([](const TValue& r) { return TValue::Int64(r.as_time().sec); });
    m["UnixMilli"] = M0([](const TValue& r) { return TValue::Int64(Saturate(Nanos(r.as_time()) / 1000000)); });
    m["UnixMicro"] = M0([](const TValue& r) { return TValue::Int64(Saturate(Nanos(r.as_time()) / 1000)); });
    // The cast keeps the low 64 bits, so an instant outside the 64-bit nanosecond range wraps
    // here, whereas Sub clamps.
    m["UnixNano"] = M0([](const TValue& r) { return TValue::Int64(static_cast<int64_t>(Nanos(r.as_time()))); });
    // Looks at the instant only, so the zero time counts as zero in whatever zone it is shown.
    m["IsZero"] = M0([](const TValue& r) { return TValue::Bool(r.as_time().sec == kZeroUnix && r.as_time().nsec == 0); });
    m["String"] = M0([](const TValue& r) {
      return TValue::String(FormatTime(r.as_time(), "2006-01-02 15:04:05.999999999 -0700 MST"));
    });
    // Only the offset and zone name change; the seconds and nanoseconds are carried over, so the
    // result is the same instant.
    m["UTC"] = M0([](const TValue& r) { return TValue::FromTime(Time{r.as_time().sec, r.as_time().nsec, 0, "UTC"}); });
    m["Local"] = M0([](const TValue& r) { return TValue::FromTime(LocalTime(r.as_time().sec, r.as_time().nsec)); });
    m["Location"] = M0([](const TValue& r) { return LocationValue(r.as_time()); });
    m["Format"] = Method{{Param::String}, [](const TValue& r, Args a) -> Result<TValue> {
                           return TValue::String(FormatTime(r.as_time(), a[0].as_string()));
                         }};
    // Works on the calendar reading, not on elapsed time: the hour, minute and second stay the
    // same even if the zone's offset changes between the two dates. Add, by contrast, moves by an
    // exact number of nanoseconds.
    m["AddDate"] = Method{{Param::Int, Param::Int, Param::Int}, [](const TValue& r, Args a) -> Result<TValue> {
                            const Time& t = r.as_time();
                            const Civil c = ToCivil(t.sec + t.offset);
                            // Months out of range carry into the year; days carry in DaysFromCivil.
                            const int64_t months = (c.year + a[0].as_int()) * 12 + (c.month - 1) + a[1].as_int();
                            // Rounds down for negative counts too, so that month below stays
                            // within 1 to 12. A count of -1 gives year -((1 + 11) / 12) = -1 and
                            // month -1 + 12 + 1 = 12.
                            const int64_t year = months >= 0 ? months / 12 : -((-months + 11) / 12);
                            const int64_t month = months - year * 12 + 1;
                            // The day may lie outside the month. 2024-01-31 plus one month asks
                            // for day 31 of February, which has 29 days that year, so the result
                            // is 2 March.
                            const int64_t days = DaysFromCivil(year, month, c.day + a[2].as_int());
                            const int64_t civil = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
                            return TValue::FromTime(FromCivil(t, civil, t.nsec));
                          }};
    m["Add"] = Method{{Param::Duration}, [](const TValue& r, Args a) -> Result<TValue> {
                        // The sum is taken in 128 bits, so a large duration cannot overflow it. At
                        // then restores the receiver's zone.
                        return TValue::FromTime(At(r.as_time(), Nanos(r.as_time()) + a[0].as_int()));
                      }};
    m["Sub"] = Method{{Param::Time}, [](const TValue& r, Args a) -> Result<TValue> {
                        // A 64-bit nanosecond count spans about 292 years either way. The gap
                        // between year 1 and year 2000 does not fit and becomes the largest
                        // duration.
                        return Duration(Saturate(Nanos(r.as_time()) - Nanos(a[0].as_time())));
                      }};
    m["Before"] = Method{{Param::Time}, [](const TValue& r, Args a) -> Result<TValue> {
                           return TValue::Bool(Nanos(r.as_time()) < Nanos(a[0].as_time()));
                         }};
    m["After"] = Method{{Param::Time}, [](const TValue& r, Args a) -> Result<TValue> {
                          return TValue::Bool(Nanos(r.as_time()) > Nanos(a[0].as_time()));
                        }};
    // Like Before and After, compares instants and ignores zones: 12:00 at +02:00 equals 10:00
    // UTC.
    m["Equal"] = Method{{Param::Time}, [](const TValue& r, Args a) -> Result<TValue> {
                          return TValue::Bool(Nanos(r.as_time()) == Nanos(a[0].as_time()));
                        }};
    // Truncate and Round count multiples of the duration from the zero time.
    auto round = [](bool up) {
      // One body serves both methods; `up` decides whether the upper multiple may be chosen.
      return [up](const TValue& r, Args a) -> Result<TValue> {
        const Time& t = r.as_time();
        const int64_t d = a[0].as_int();
        // A zero or negative step returns the time unchanged, which also keeps zero out of the
        // modulo below.
        if (d <= 0) return TValue::FromTime(t);
        // The origin shows for steps that do not divide a day evenly. The zero time is a Monday
        // and 1970-01-01 a Thursday, so truncating to 168 hours lands on a Monday at 00:00 UTC.
        const __int128 since = Nanos(t) - static_cast<__int128>(kZeroUnix) * kSecond;
        const __int128 rem = since % d;
        // A half goes up: with a step of 60s and a remainder of 30s, 30 + 30 >= 60 holds and 30s
        // are added. With 29s the test fails and the line below subtracts the remainder.
        if (up && rem + rem >= d) return TValue::FromTime(At(t, Nanos(t) + (d - rem)));
        return TValue::FromTime(At(t, Nanos(t) - rem));
      };
    };
    m["Truncate"] = Method{{Param::Duration}, round(false)};
    m["Round"] = Method{{Param::Duration}, round(true)};
    m["Zone"] = Multi(2);
    m["ISOWeek"] = Multi(2);
    m["Date"] = Multi(3);
    m["Clock"] = Multi(3);
    return m;
  }();
  return table;
}

// Month numbers start at 1 and the array at 0. The range check guards the index, because a
// template value can carry another number; 13 gives "%!Month(13)".
std::string MonthName(int64_t m) {
  if (m >= 1 && m <= 12) return std::string(kMonths[m - 1]);
  return fmt::format("%!Month({})", m);
}

// Weekdays count from Sunday = 0, so the number indexes the array directly. 7 is out of range and
// gives "%!Weekday(7)".
std::string WeekdayName(int64_t d) {
  if (d >= 0 && d <= 6) return std::string(kDays[d]);
  return fmt::format("%!Weekday({})", d);
}

const MethodTable& MonthMethods() {
  static const MethodTable table = {
      {"String", M0([](const TValue& r) { return TValue::String(MonthName(r.as_int())); })}};
  return table;
}

const MethodTable& WeekdayMethods() {
  static const MethodTable table = {
      {"String", M0([](const TValue& r) { return TValue::String(WeekdayName(r.as_int())); })}};
  return table;
}

// A duration as a float count of `unit` nanoseconds, whole units and the
// remainder converted separately (exact for the whole part).
double Units(int64_t d, int64_t unit) {
  // Quotient and remainder share the sign of d, so the parts add up for negative values too. In
  // hours, 90 minutes is 1 + 0.5 = 1.5, and -90 minutes is -1 - 0.5 = -1.5.
  return static_cast<double>(d / unit) + static_cast<double>(d % unit) / static_cast<double>(unit);
}

const MethodTable& DurationMethods() {
  static const MethodTable table = [] {
    MethodTable m;
    m["String"] = M0([](const TValue& r) { return TValue::String(FormatDuration(r.as_int())); });
    m["Hours"] = M0([](const TValue& r) { return TValue::Float(Units(r.as_int(), 3600 * kSecond)); });
    m["Minutes"] = M0([](const TValue& r) { return TValue::Float(Units(r.as_int(), 60 * kSecond)); });
    m["Seconds"] = M0([](const TValue& r) { return TValue::Float(Units(r.as_int(), kSecond)); });
    // Integer division, so the fraction is dropped toward zero: 1.9ms gives 1. Hours, Minutes and
    // Seconds return floats and keep it.
    m["Milliseconds"] = M0([](const TValue& r) { return TValue::Int64(r.as_int() / 1000000); });
    m["Microseconds"] = M0([](const TValue& r) { return TValue::Int64(r.as_int() / 1000); });
    m["Nanoseconds"] = M0([](const TValue& r) { return TValue::Int64(r.as_int()); });
    m["Abs"] = M0([](const TValue& r) {
      const int64_t d = r.as_int();
      // INT64_MIN has no positive counterpart and negating it would overflow, so it maps to
      // INT64_MAX.
      return Duration(d >= 0 ? d : d == INT64_MIN ? INT64_MAX : -d);
    });
    m["Truncate"] = Method{{Param::Duration}, [](const TValue& r, Args a) -> Result<TValue> {
                             const int64_t d = r.as_int(), u = a[0].as_int();
                             // The remainder has the sign of d, so the result moves toward zero:
                             // -90s by 60s leaves -30s and gives -60s. A step of zero or less
                             // returns d unchanged.
                             return Duration(u <= 0 ? d : d - d % u);
                           }};
    m["Round"] = Method{{Param::Duration}, [](const TValue& r, Args a) -> Result<TValue> {
                          const int64_t d = r.as_int(), u = a[0].as_int();
                          if (u <= 0) return Duration(d);
                          // Halves away from zero; a result beyond the range saturates.
                          const __int128 rem = d % u;
                          const __int128 mag = rem < 0 ? -rem : rem;
                          // Widened because rounding away from zero can pass the 64-bit limits;
                          // Saturate can then clamp the result.
                          __int128 out = d;
                          // With a step of 60s, -80s has mag 20s; 40 < 60, so removing the
                          // remainder gives -60s. -90s has mag 30s; 60 < 60 fails, so another -30s
                          // is added and gives -120s.
                          if (mag + mag < u) out -= rem;
                          else out += (d < 0 ? -(u - mag) : (u - mag));
                          return Duration(Saturate(out));
                        }};
    return m;
  }();
  return table;
}

const Method* Find(const MethodTable& t, std::string_view name) {
  // The table's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace

// Returns null when the value has no such method. Built-in kinds use the static tables above,
// while records supply their own lookup, if they have one. An integer has methods only when tagged
// Month, Weekday or Duration.
const Method* FindMethod(const TValue& v, std::string_view name) {
  switch (v.kind()) {
    case Kind::Time: return Find(TimeMethods(), name);
    case Kind::Int:
      if (v.int_type() == IntType::Month) return Find(MonthMethods(), name);
      if (v.int_type() == IntType::Weekday) return Find(WeekdayMethods(), name);
      if (v.int_type() == IntType::Duration) return Find(DurationMethods(), name);
      return nullptr;
    case Kind::Record: return v.as_record().find_method ? v.as_record().find_method(name, false) : nullptr;
    case Kind::Pointer:
      // The nil test must come first, since pointee() is read right after it. The second argument
      // to find_method is true here and false for a plain record, which tells the record's lookup
      // how the receiver was reached.
      if (!v.is_nil() && v.pointee().kind() == Kind::Record && v.pointee().as_record().find_method)
        return v.pointee().as_record().find_method(name, true);
      return nullptr;
    default: return nullptr;
  }
}

// Gives the text of values that have their own printed form, and nullopt for the rest. It calls
// the same helpers as the String methods in the tables, so both ways of printing agree.
std::optional<std::string> StringerText(const TValue& v) {
  switch (v.kind()) {
    case Kind::Int:
      if (v.int_type() == IntType::Month) return MonthName(v.as_int());
      if (v.int_type() == IntType::Weekday) return WeekdayName(v.as_int());
      if (v.int_type() == IntType::Duration) return FormatDuration(v.as_int());
      return std::nullopt;
    case Kind::Record: return v.as_record().text;
    case Kind::Pointer:
      if (!v.is_nil() && v.pointee().kind() == Kind::Record) return v.pointee().as_record().text;
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace service::tmpl
