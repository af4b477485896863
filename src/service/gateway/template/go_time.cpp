/*
 * Converts between Unix seconds and calendar fields, finds zone offsets, and formats and parses
 * times by Go reference layouts as well as durations such as "1h30m". A Time holds UTC seconds,
 * nanoseconds, an offset and a zone name; adding the offset to the seconds gives the wall clock
 * that ToCivil splits up. FormatTime and ParseTime both cut their layout with NextChunk into
 * literal text and one element at a time. Zones come from the system's local time or from compiled
 * zone files, which FindZone keeps in a cache shared under a mutex.
 */
#include "service/gateway/template/go_time.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <span>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace service::tmpl {
namespace {

constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::string_view kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// ---- civil calendar ----

}  // namespace

// Counts days from 1970-01-01, negative before it. The year is taken to start in March, so that a
// leap day falls at its very end and does not shift the other months.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Rounds down for negative years, where plain division would round towards zero: year -1 gives
  // era -1, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Counts days since 1 March. The fraction 153/5 reproduces the 31 and 30 day pattern of the
  // months: April is month 1 and gives (153 + 2) / 5 = 31 days before it.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01 the era is 4, doe is 135080, and 584388 + 135080 -
  // 719468 is 0.
  return era * 146097 + doe - 719468;
}

// The reverse of DaysFromCivil, with the time of day added. The argument must already include the
// zone offset.
Civil ToCivil(int64_t local_sec) {
  // Rounds down, so that rem is never negative: -1 second gives day -1 and rem 86399, which is
  // 23:59:59 on 31 December 1969.
  int64_t days = local_sec >= 0 ? local_sec / 86400 : -((-local_sec + 86399) / 86400);
  int64_t rem = local_sec - days * 86400;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era doe is 146096, and
  // (146096 - 100 + 4 - 1) / 365 gives 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the month formula of DaysFromCivil: doy 306 gives mp 10, which becomes January, and the
  // day works out as 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  y += m <= 2;
  Civil c{};
  c.year = y;
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  // Sunday is 0. Before 1970 the remainder can be negative, and 7 is added: day -5 gives -1 and
  // then 6, a Saturday.
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  c.yday = static_cast<int>(days - DaysFromCivil(y, 1, 1)) + 1;
  return c;
}

namespace {

// ---- zones ----

struct ZoneInfo {
  // UTC seconds in ascending order, as At searches them by bisection. index runs parallel to it
  // and points into types.
  std::vector<int64_t> transitions;
  std::vector<uint8_t> index;  // type per transition
  struct Type {
    int32_t offset;
    bool dst;
    std::string abbr;
  };
  std::vector<Type> types;

  Time At(int64_t sec, int32_t nsec) const {
    size_t type = 0;
    // Before the first transition the first standard type applies.
    for (size_t i = 0; i < types.size(); ++i)
      if (!types[i].dst) {
        type = i;
        break;
      }
    // Finds the first transition after sec, so the one before it is in force. A time exactly on a
    // transition already gets the new type.
    auto it = std::upper_bound(transitions.begin(), transitions.end(), sec);
    if (it != transitions.begin()) type = index[static_cast<size_t>(it - transitions.begin() - 1)];
    // Covers a zone without types and an index that points past them.
    if (type >= types.size()) return Time{sec, nsec, 0, "UTC"};
    return Time{sec, nsec, types[type].offset, types[type].abbr};
  }
};

// Reads n big-endian bytes; the caller has checked that they exist. Four-byte values keep their
// sign: FF FF B9 B0 is -18000, an offset of five hours west.
int64_t ReadBig(const std::string& b, size_t pos, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[pos + i]);
  if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// Reads a compiled tz database file (version 2 or later data block preferred).
std::optional<ZoneInfo> LoadZoneFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Reads the data block that starts at byte at, with transition times of time_size bytes, and
  // reports through end where the block stops.
  auto parse = [&](size_t at, size_t time_size, size_t* end) -> std::optional<ZoneInfo> {
    if (b.size() < at + 44 || b.compare(at, 4, "TZif") != 0) return std::nullopt;
    size_t isut = static_cast<size_t>(ReadBig(b, at + 20, 4)), isstd = static_cast<size_t>(ReadBig(b, at + 24, 4));
    size_t leap = static_cast<size_t>(ReadBig(b, at + 28, 4)), timecnt = static_cast<size_t>(ReadBig(b, at + 32, 4));
    size_t typecnt = static_cast<size_t>(ReadBig(b, at + 36, 4)), charcnt = static_cast<size_t>(ReadBig(b, at + 40, 4));
    size_t p = at + 44;
    // The block's length after its 44-byte header, added up from the counts and compared with the
    // file size before the tables are read. Leap seconds and the two flag lists are counted here
    // and skipped below.
    size_t need = timecnt * time_size + timecnt + typecnt * 6 + charcnt + leap * (time_size + 4) + isstd + isut;
    if (b.size() < p + need) return std::nullopt;
    ZoneInfo z;
    for (size_t i = 0; i < timecnt; ++i) z.transitions.push_back(ReadBig(b, p + i * time_size, time_size));
    p += timecnt * time_size;
    for (size_t i = 0; i < timecnt; ++i) z.index.push_back(static_cast<uint8_t>(b[p + i]));
    p += timecnt;
    size_t types_at = p;
    p += typecnt * 6;
    std::string chars = b.substr(p, charcnt);
    for (size_t i = 0; i < typecnt; ++i) {
      size_t t = types_at + i * 6;
      size_t ai = static_cast<unsigned char>(b[t + 5]);
      // The names lie one after another, each ended by a zero byte, and a type points at the start
      // of its own, so reading through c_str stops at the right place.
      std::string abbr = ai < chars.size() ? std::string(chars.c_str() + ai) : "";
      z.types.push_back({static_cast<int32_t>(ReadBig(b, t, 4)), b[t + 4] != 0, abbr});
    }
    p += charcnt + leap * (time_size + 4) + isstd + isut;
    if (end) *end = p;
    return z;
  };
  size_t end = 0;
  auto v1 = parse(0, 4, &end);
  if (!v1) return std::nullopt;
  // From version 2 on, a second block with 8-byte times follows the first. The first must be read
  // in any case, since its length tells where the second begins; it is also the fallback if the
  // second cannot be read.
  if (b[4] >= '2') {
    if (auto v2 = parse(end, 8, nullptr)) return v2;
  }
  return v1;
}

// A name that could not be loaded is cached as well, so it is not looked up on disk again. The
// returned pointer stays valid after the lock is released, because entries are not erased and
// unordered_map does not move its elements when it grows.
const ZoneInfo* FindZone(std::string_view name) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::optional<ZoneInfo>> cache;
  std::lock_guard lock(mu);
  std::string key(name);
  auto it = cache.find(key);
  if (it == cache.end()) {
    std::optional<ZoneInfo> z;
    const char* dir = std::getenv("ZONEINFO");
    // The directory named by ZONEINFO is tried first, and the system directory if that gives no
    // zone.
    if (dir && *dir) z = LoadZoneFile(std::string(dir) + "/" + key);
    if (!z) z = LoadZoneFile("/usr/share/zoneinfo/" + key);
    it = cache.emplace(key, std::move(z)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// A zone name must stay inside the zone directory.
bool SafeZoneName(std::string_view name) {
  // FindZone appends the name to a directory path, so an absolute name or one containing ".." is
  // refused, wherever the dots stand.
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  return name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string OffsetName(int32_t offset) {
  // The printed name of a zone known only by its offset: "+0530", "-0700".
  int32_t m = offset / 60;
  // The sign is taken off before the division: -25200 seconds are -420 minutes and print as
  // "-0700".
  char sign = m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  return fmt::format("{}{:02d}{:02d}", sign, m / 60, m % 60);
}

// ---- layouts ----

enum class Elem {
  // The ISO8601 elements print "Z" for a zero offset, the Num ones print digits. FormatTime and
  // ParseTime treat whatever has no case of its own as a zone offset, so a new element needs a
  // case in both.
  None, LongMonth, Month, NumMonth, ZeroMonth, LongWeekDay, WeekDay, Day, UnderDay, ZeroDay, UnderYearDay,
  ZeroYearDay, Hour, Hour12, ZeroHour12, Minute, ZeroMinute, Second, ZeroSecond, LongYear, Year, PM, pm, TZ,
  ISO8601TZ, ISO8601SecondsTZ, ISO8601ShortTZ, ISO8601ColonTZ, ISO8601ColonSecondsTZ, NumTZ, NumSecondsTz,
  NumShortTZ, NumColonTZ, NumColonSecondsTZ, FracSecond0, FracSecond9,
};

// One step through a layout: literal text, the element after it, and what is still to do. The
// views point into the layout, which must outlive the chunk.
struct Chunk {
  std::string_view prefix;
  Elem elem = Elem::None;
  std::string_view token;
  int digits = 0;       // fraction digits
  char separator = '.';
  std::string_view rest;
};

// Keeps a word such as "Janet" from being read as the month "Jan" with text behind it.
bool StartsWithLower(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }

// Splits the layout at its first element.
Chunk NextChunk(std::string_view l) {
  auto found = [&](size_t i, size_t n, Elem e) {
    return Chunk{l.substr(0, i), e, l.substr(i, n), 0, '.', l.substr(i + n)};
  };
  // The first position where an element matches wins. Where one form begins another, the longer
  // must be tested first, or "January" would be taken for "Jan" and "2006" for a day.
  for (size_t i = 0; i < l.size(); ++i) {
    std::string_view s = l.substr(i);
    switch (l[i]) {
      case 'J':
        if (s.starts_with("Jan")) {
          if (s.starts_with("January")) return found(i, 7, Elem::LongMonth);
          if (!StartsWithLower(l, i + 3)) return found(i, 3, Elem::Month);
        }
        break;
      case 'M':
        if (s.starts_with("Mon")) {
          if (s.starts_with("Monday")) return found(i, 6, Elem::LongWeekDay);
          if (!StartsWithLower(l, i + 3)) return found(i, 3, Elem::WeekDay);
        }
        if (s.starts_with("MST")) return found(i, 3, Elem::TZ);
        break;
      case '0':
        if (s.size() >= 2 && s[1] >= '1' && s[1] <= '6') {
          static constexpr Elem kZero[] = {Elem::ZeroMonth, Elem::ZeroDay, Elem::ZeroHour12, Elem::ZeroMinute,
                                           Elem::ZeroSecond, Elem::Year};
          // The second digit picks the element: "05" has index 4, the seconds. "002" cannot get
          // here, as its second digit is 0.
          return found(i, 2, kZero[s[1] - '1']);
        }
        if (s.starts_with("002")) return found(i, 3, Elem::ZeroYearDay);
        break;
      case '1':
        if (s.starts_with("15")) return found(i, 2, Elem::Hour);
        // A 1 that does not begin "15" is a month wherever it stands, even within other digits; 2,
        // 3, 4 and 5 behave in a similar way.
        return found(i, 1, Elem::NumMonth);
      case '2':
        if (s.starts_with("2006")) return found(i, 4, Elem::LongYear);
        return found(i, 1, Elem::Day);
      case '_':
        if (s.starts_with("_2")) {
          // "_2006" is a literal underscore and the year.
          if (s.starts_with("_2006")) return Chunk{l.substr(0, i + 1), Elem::LongYear, l.substr(i + 1, 4), 0, '.', l.substr(i + 5)};
          return found(i, 2, Elem::UnderDay);
        }
        if (s.starts_with("__2")) return found(i, 3, Elem::UnderYearDay);
        break;
      case '3': return found(i, 1, Elem::Hour12);
      case '4': return found(i, 1, Elem::Minute);
      case '5': return found(i, 1, Elem::Second);
      case 'P':
        if (s.starts_with("PM")) return found(i, 2, Elem::PM);
        break;
      case 'p':
        if (s.starts_with("pm")) return found(i, 2, Elem::pm);
        break;
      case '-':
        // The forms with seconds come before their shorter beginnings. With "-07" first, the rest
        // of "-0700" would be left over as layout text.
        if (s.starts_with("-070000")) return found(i, 7, Elem::NumSecondsTz);
        if (s.starts_with("-07:00:00")) return found(i, 9, Elem::NumColonSecondsTZ);
        if (s.starts_with("-0700")) return found(i, 5, Elem::NumTZ);
        if (s.starts_with("-07:00")) return found(i, 6, Elem::NumColonTZ);
        if (s.starts_with("-07")) return found(i, 3, Elem::NumShortTZ);
        break;
      case 'Z':
        if (s.starts_with("Z070000")) return found(i, 7, Elem::ISO8601SecondsTZ);
        if (s.starts_with("Z07:00:00")) return found(i, 9, Elem::ISO8601ColonSecondsTZ);
        if (s.starts_with("Z0700")) return found(i, 5, Elem::ISO8601TZ);
        if (s.starts_with("Z07:00")) return found(i, 6, Elem::ISO8601ColonTZ);
        if (s.starts_with("Z07")) return found(i, 3, Elem::ISO8601ShortTZ);
        break;
      case '.':
      case ',':
        if (s.size() >= 2 && (s[1] == '0' || s[1] == '9')) {
          char d = s[1];
          size_t j = 1;
          while (j < s.size() && s[j] == d) ++j;
          // A further digit after the run makes the separator plain text. In "04.05" the dot is
          // followed by 0 and then 5, so it stays literal and "05" is found as the seconds.
          if (j == s.size() || !(s[j] >= '0' && s[j] <= '9')) {
            Chunk c = found(i, j, d == '0' ? Elem::FracSecond0 : Elem::FracSecond9);
            // j also counts the separator, so ".000" gives 3 digits.
            c.digits = static_cast<int>(j - 1);
            c.separator = l[i];
            return c;
          }
        }
        break;
      default: break;
    }
  }
  // Nothing left to fill in: the whole text is literal.
  return Chunk{l, Elem::None, {}, 0, '.', {}};
}

// Writes the offset in the form asked for: 19800 gives "+0530" for NumTZ, "+05:30" for NumColonTZ
// and "+05" for NumShortTZ.
void AppendZone(std::string& out, int32_t offset, Elem e) {
  bool iso = e == Elem::ISO8601TZ || e == Elem::ISO8601SecondsTZ || e == Elem::ISO8601ShortTZ ||
             e == Elem::ISO8601ColonTZ || e == Elem::ISO8601ColonSecondsTZ;
  // Only the ISO forms shorten zero to "Z"; NumColonTZ writes "+00:00".
  if (iso && offset == 0) {
    out += 'Z';
    return;
  }
  int32_t z = offset;
  out += z < 0 ? '-' : '+';
  if (z < 0) z = -z;
  out += fmt::format("{:02d}", z / 3600);
  bool colon = e == Elem::ISO8601ColonTZ || e == Elem::NumColonTZ || e == Elem::ISO8601ColonSecondsTZ ||
               e == Elem::NumColonSecondsTZ;
  bool shortz = e == Elem::ISO8601ShortTZ || e == Elem::NumShortTZ;
  if (!shortz) {
    if (colon) out += ':';
    out += fmt::format("{:02d}", z / 60 % 60);
  }
  if (e == Elem::ISO8601SecondsTZ || e == Elem::NumSecondsTz || e == Elem::ISO8601ColonSecondsTZ ||
      e == Elem::NumColonSecondsTZ) {
    if (colon) out += ':';
    out += fmt::format("{:02d}", z % 60);
  }
}

// The minus sign does not count towards the width, so -5 at width 2 is "-05". Longer numbers are
// not cut.
std::string Pad(int64_t v, int width) {
  if (v < 0) return "-" + Pad(-v, width);
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

// ---- parsing helpers ----

bool LowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower requires a value in the unsigned char range, hence the casts.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Reads 1-2 digits (exactly 2 when fixed).
std::optional<int> GetNum(std::string_view& v, bool fixed) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.empty() || !digit(v[0])) return std::nullopt;
  // One digit will do unless fixed is set: from "9:05" it takes 9 and leaves ":05". When no number
  // is returned, v has not moved.
  if (v.size() < 2 || !digit(v[1])) {
    if (fixed) return std::nullopt;
    int n = v[0] - '0';
    v.remove_prefix(1);
    return n;
  }
  int n = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return n;
}

// Takes exactly n digits and moves v past them only on success.
std::optional<int> GetDigits(std::string_view& v, size_t n) {
  if (v.size() < n) return std::nullopt;
  int x = 0;
  for (size_t i = 0; i < n; ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    x = x * 10 + (v[i] - '0');
  }
  v.remove_prefix(n);
  return x;
}

// Matches the start of v against the names without regard to ASCII case and returns the index, or
// -1. A len of 3 compares the short forms, 0 the full names. The matched text is removed from v.
int Lookup(std::string_view& v, std::span<const std::string_view> names, size_t len) {
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view n = len ? names[i].substr(0, len) : names[i];
    if (v.size() >= n.size() && LowerEq(v.substr(0, n.size()), n)) {
      v.remove_prefix(n.size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

int32_t LocalOffsetAt(int64_t sec) { return LocalTime(sec).offset; }

}  // namespace

Time ZeroTime() { return Time{kZeroUnix, 0, 0, "UTC"}; }

// Both parts must agree, since different zones can share an offset at the same moment.
bool IsLocal(const Time& t) {
  const Time local = LocalTime(t.sec, t.nsec);
  return local.offset == t.offset && local.zone == t.zone;
}

Time LocalTime(int64_t sec, int32_t nsec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  // localtime_r fails when the year does not fit into tm; the instant is then kept and shown in
  // UTC.
  if (!localtime_r(&t, &tm)) return Time{sec, nsec, 0, "UTC"};
  std::string zone = tm.tm_zone ? tm.tm_zone : "";
  if (zone.empty()) zone = OffsetName(static_cast<int32_t>(tm.tm_gmtoff));
  return Time{sec, nsec, static_cast<int32_t>(tm.tm_gmtoff), zone};
}

Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t sec = ns / 1000000000;
  return LocalTime(sec, static_cast<int32_t>(ns % 1000000000));
}

// The two fixed names are settled without touching the disk. nullopt means that the name was
// refused or that no zone file could be loaded for it.
std::optional<Time> ZoneTime(int64_t sec, int32_t nsec, std::string_view zone) {
  if (zone.empty() || zone == "UTC") return Time{sec, nsec, 0, "UTC"};
  if (zone == "Local") return LocalTime(sec, nsec);
  if (!SafeZoneName(zone)) return std::nullopt;
  const ZoneInfo* z = FindZone(zone);
  if (!z) return std::nullopt;
  return z->At(sec, nsec);
}

std::string FormatTime(const Time& t, std::string_view layout) {
  const Civil c = ToCivil(t.sec + t.offset);
  std::string out;
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    out += ch.prefix;
    // The literal text has been added by now, so the tail of a layout is not lost.
    if (ch.elem == Elem::None) break;
    layout = ch.rest;
    switch (ch.elem) {
      case Elem::None: break;
      case Elem::LongMonth: out += kLongMonths[c.month - 1]; break;
      case Elem::Month: out += kLongMonths[c.month - 1].substr(0, 3); break;
      case Elem::NumMonth: out += std::to_string(c.month); break;
      case Elem::ZeroMonth: out += Pad(c.month, 2); break;
      case Elem::LongWeekDay: out += kLongDays[c.weekday]; break;
      case Elem::WeekDay: out += kLongDays[c.weekday].substr(0, 3); break;
      case Elem::Day: out += std::to_string(c.day); break;
      case Elem::UnderDay: out += (c.day < 10 ? " " : "") + std::to_string(c.day); break;
      case Elem::ZeroDay: out += Pad(c.day, 2); break;
      // Padded with spaces to three places, while ZeroYearDay pads with zeros.
      case Elem::UnderYearDay: out += fmt::format("{:>3}", c.yday); break;
      case Elem::ZeroYearDay: out += Pad(c.yday, 3); break;
      case Elem::Hour: out += Pad(c.hour, 2); break;
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      case Elem::Hour12: out += std::to_string(c.hour % 12 == 0 ? 12 : c.hour % 12); break;
      case Elem::ZeroHour12: out += Pad(c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
      case Elem::Minute: out += std::to_string(c.minute); break;
      case Elem::ZeroMinute: out += Pad(c.minute, 2); break;
      case Elem::Second: out += std::to_string(c.second); break;
      case Elem::ZeroSecond: out += Pad(c.second, 2); break;
      case Elem::LongYear: out += Pad(c.year, 4); break;
      // The second remainder keeps the result positive for years before 0: -1 gives 99.
      case Elem::Year: out += Pad((c.year % 100 + 100) % 100, 2); break;
      case Elem::PM: out += c.hour >= 12 ? "PM" : "AM"; break;
      case Elem::pm: out += c.hour >= 12 ? "pm" : "am"; break;
      case Elem::TZ:
        if (!t.zone.empty()) {
          out += t.zone;
        } else {
          int32_t m = t.offset / 60;
          out += m < 0 ? '-' : '+';
          if (m < 0) m = -m;
          out += Pad(m / 60, 2) + Pad(m % 60, 2);
        }
        break;
      case Elem::FracSecond0:
      case Elem::FracSecond9: {
        // Digits are cut off, not rounded. With 120000000 ns and three digits, FracSecond0 writes
        // ".120" and FracSecond9 drops the zeros to ".12"; if nothing is left, the separator goes
        // too.
        std::string digits = Pad(t.nsec, 9).substr(0, static_cast<size_t>(ch.digits));
        if (ch.elem == Elem::FracSecond9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          if (digits.empty()) break;
        }
        out += ch.separator;
        out += digits;
        break;
      }
      default: AppendZone(out, t.offset, ch.elem); break;
    }
  }
  return out;
}

// Walks layout and value side by side, taking the matched text off the front of value, and fills
// in fields. The fields are combined only after the loop, because an element such as PM may come
// before the hour it changes.
service::Result<Time> ParseTime(std::string_view layout, std::string_view value) {
  // Full copies for the error messages, since both views shrink along the way.
  const std::string full_layout(layout), full_value(value);
  auto fail = [&](std::string_view rest, std::string_view elem) {
    return service::Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", "\"" + full_value + "\"",
                                      "\"" + full_layout + "\"", "\"" + std::string(rest) + "\"",
                                      "\"" + std::string(elem) + "\""));
  };
  int64_t year = 0;  // fields missing from the layout are zero (or one for month and day)
  // -1 marks a field as not given, which lets a year day supply month and day and lets the default
  // of 1 apply.
  int month = -1, day = -1, yday = -1, hour = 0, minute = 0, second = 0, nsec = 0;
  bool pm_set = false, pm = false;
  std::optional<int32_t> zone_offset;
  std::string zone_name;
  while (true) {
    Chunk ch = NextChunk(layout);
    // Literal text must match byte for byte, including case and spaces.
    if (value.substr(0, ch.prefix.size()) != ch.prefix) return fail(value, ch.prefix);
    value.remove_prefix(ch.prefix.size());
    if (ch.elem == Elem::None) {
      if (!value.empty()) return service::Error(fmt::format("parsing time \"{}\": extra text: \"{}\"", full_value, value));
      break;
    }
    layout = ch.rest;
    // Remembered so that an error shows the value from the start of the element, even if part of
    // it has been consumed.
    std::string_view before = value;
    bool ok = true;
    switch (ch.elem) {
      case Elem::LongYear: {
        auto y = GetDigits(value, 4);
        ok = y.has_value();
        if (ok) year = *y;
        break;
      }
      case Elem::Year: {
        auto y = GetDigits(value, 2);
        ok = y.has_value();
        // Two-digit years from 69 belong to the 1900s, the others to the 2000s: "69" is 1969 and
        // "68" is 2068.
        if (ok) year = *y >= 69 ? 1900 + *y : 2000 + *y;
        break;
      }
      // Lookup gives -1 for no match, so adding 1 turns that into 0 and a hit into a month from 1
      // to 12.
      case Elem::LongMonth: month = Lookup(value, kLongMonths, 0) + 1; ok = month > 0; break;
      case Elem::Month: month = Lookup(value, kLongMonths, 3) + 1; ok = month > 0; break;
      case Elem::NumMonth:
      case Elem::ZeroMonth: {
        auto m = GetNum(value, ch.elem == Elem::ZeroMonth);
        ok = m && *m >= 1 && *m <= 12;
        if (ok) month = *m;
        break;
      }
      // The weekday must be a known name, but it is not stored or compared with the date.
      case Elem::LongWeekDay: ok = Lookup(value, kLongDays, 0) >= 0; break;
      case Elem::WeekDay: ok = Lookup(value, kLongDays, 3) >= 0; break;
      case Elem::Day:
      case Elem::UnderDay:
      case Elem::ZeroDay: {
        if (ch.elem == Elem::UnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        auto d = GetNum(value, ch.elem == Elem::ZeroDay);
        ok = d && *d >= 1 && *d <= 31;
        if (ok) day = *d;
        break;
      }
      case Elem::UnderYearDay:
      case Elem::ZeroYearDay: {
        if (ch.elem == Elem::UnderYearDay)
          while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        auto d = GetDigits(value, 3);
        ok = d && *d >= 1 && *d <= 366;
        if (ok) yday = *d;
        break;
      }
      case Elem::Hour: {
        // A single digit is accepted for the hour, so "9:30" fits the layout "15:04".
        auto h = GetNum(value, false);
        ok = h && *h < 24;
        if (ok) hour = *h;
        break;
      }
      case Elem::Hour12:
      case Elem::ZeroHour12: {
        auto h = GetNum(value, ch.elem == Elem::ZeroHour12);
        ok = h && *h <= 12;
        if (ok) hour = *h;
        break;
      }
      case Elem::Minute:
      case Elem::ZeroMinute: {
        auto m = GetNum(value, ch.elem == Elem::ZeroMinute);
        ok = m && *m < 60;
        if (ok) minute = *m;
        break;
      }
      case Elem::Second:
      case Elem::ZeroSecond: {
        auto s = GetNum(value, ch.elem == Elem::ZeroSecond);
        ok = s && *s < 60;
        if (!ok) break;
        second = *s;
        // A fraction after the seconds is accepted even when the layout has none.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && value[1] >= '0' && value[1] <= '9' &&
            NextChunk(layout).elem != Elem::FracSecond0 && NextChunk(layout).elem != Elem::FracSecond9) {
          size_t n = 1;
          while (n < value.size() && value[n] >= '0' && value[n] <= '9') ++n;
          // Cut to nine digits and then filled up with zeros, so the number is in nanoseconds:
          // ".5" becomes "500000000". Digits after the ninth are dropped.
          std::string digits(value.substr(1, std::min<size_t>(n - 1, 9)));
          digits.append(9 - digits.size(), '0');
          nsec = std::stoi(digits);
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::PM:
      case Elem::pm: {
        std::string_view p = value.substr(0, 2);
        const bool upper = ch.elem == Elem::PM;
        // Upper and lower case must be as in the layout, unlike month and day names.
        if (p == (upper ? "PM" : "pm")) pm = true;
        else if (p == (upper ? "AM" : "am")) pm = false;
        else ok = false;
        if (ok) {
          pm_set = true;
          value.remove_prefix(2);
        }
        break;
      }
      case Elem::TZ: {
        if (value.starts_with("UTC")) {
          zone_name = "UTC";
          value.remove_prefix(3);
          break;
        }
        size_t n = 0;
        while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') ++n;
        // Other abbreviations are a run of capitals, at least three of them.
        ok = n >= 3;
        if (ok) {
          zone_name = std::string(value.substr(0, n));
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::FracSecond0:
      case Elem::FracSecond9: {
        if (ch.elem == Elem::FracSecond0) {
          size_t n = static_cast<size_t>(ch.digits) + 1;
          ok = value.size() >= n && (value[0] == '.' || value[0] == ',');
          if (ok) {
            std::string_view digits = value.substr(1, n - 1);
            // GetDigits moves its argument on, so it runs on a copy, just to make sure that these
            // are all digits. The value itself comes from the padded string below.
            std::string_view tmp = digits;
            ok = GetDigits(tmp, digits.size()).has_value();
            if (ok) {
              std::string d(digits.substr(0, 9));
              d.append(9 - d.size(), '0');
              nsec = std::stoi(d);
              value.remove_prefix(n);
            }
          }
        } else if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && value[1] >= '0' && value[1] <= '9') {
          size_t n = 1;
          while (n < value.size() && value[n] >= '0' && value[n] <= '9') ++n;
          // With FracSecond9 the fraction may be missing altogether, but one that is there must
          // fit nanoseconds.
          if (n - 1 > 9) {  // more precision than nanoseconds
            ok = false;
            break;
          }
          std::string d(value.substr(1, std::min<size_t>(n - 1, 9)));
          d.append(9 - d.size(), '0');
          nsec = std::stoi(d);
          value.remove_prefix(n);
        }
        break;
      }
      default: {
        // Numeric zone offsets; ISO forms also accept "Z".
        bool iso = ch.elem == Elem::ISO8601TZ || ch.elem == Elem::ISO8601SecondsTZ ||
                   ch.elem == Elem::ISO8601ShortTZ || ch.elem == Elem::ISO8601ColonTZ ||
                   ch.elem == Elem::ISO8601ColonSecondsTZ;
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          zone_offset = 0;
          zone_name = "UTC";
          break;
        }
        if (value.empty() || (value[0] != '+' && value[0] != '-')) {
          ok = false;
          break;
        }
        int sign = value[0] == '-' ? -1 : 1;
        value.remove_prefix(1);
        bool colon = ch.elem == Elem::ISO8601ColonTZ || ch.elem == Elem::NumColonTZ ||
                     ch.elem == Elem::ISO8601ColonSecondsTZ || ch.elem == Elem::NumColonSecondsTZ;
        bool shortz = ch.elem == Elem::ISO8601ShortTZ || ch.elem == Elem::NumShortTZ;
        bool secs = ch.elem == Elem::ISO8601SecondsTZ || ch.elem == Elem::NumSecondsTz ||
                    ch.elem == Elem::ISO8601ColonSecondsTZ || ch.elem == Elem::NumColonSecondsTZ;
        auto h = GetDigits(value, 2);
        // Both start at 0 so that forms without minutes or seconds pass the final check.
        std::optional<int> m = 0, s = 0;
        if (h && !shortz) {
          // When the colon is missing, nothing is removed and m ends up empty, which fails the
          // element.
          if (colon) ok = !value.empty() && value[0] == ':', value.remove_prefix(ok ? 1 : 0);
          m = ok ? GetDigits(value, 2) : std::nullopt;
        }
        if (ok && h && m && secs) {
          if (colon) ok = !value.empty() && value[0] == ':', value.remove_prefix(ok ? 1 : 0);
          s = ok ? GetDigits(value, 2) : std::nullopt;
        }
        ok = ok && h && m && s;
        // "-0330" gives -(3 * 3600 + 30 * 60) = -12600.
        if (ok) zone_offset = sign * (*h * 3600 + *m * 60 + *s);
        break;
      }
    }
    if (!ok) return fail(before, ch.token);
  }
  // 12 AM is hour 0, 12 PM stays 12, and 1 PM becomes 13.
  if (pm_set) {
    if (pm && hour < 12) hour += 12;
    else if (!pm && hour == 12) hour = 0;
  }
  // The year day counts if the layout gave no month: day 060 of 2024 is 59 days after 1 January,
  // 29 February.
  if (yday >= 0 && month < 0) {
    int64_t d0 = DaysFromCivil(year, 1, 1) + yday - 1;
    Civil c = ToCivil(d0 * 86400);
    month = c.month;
    day = c.day;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Days beyond the month's end are an error, not a roll-over.
  int64_t days = DaysFromCivil(year, month, day);
  // DaysFromCivil accepts days that do not exist and runs on into the next month: 30 February 2023
  // comes back as 2 March, and the changed month gives it away.
  if (ToCivil(days * 86400).month != month) return service::Error(fmt::format("parsing time \"{}\": day out of range", full_value));
  int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  if (zone_offset) {
    // Taking the offset off the wall clock gives UTC: 12:00 at +0200 is 10:00.
    Time t{local - *zone_offset, nsec, *zone_offset, ""};
    Time here = LocalTime(t.sec, nsec);
    // If the local zone has this offset at that moment, the local zone and its name are used. A
    // time marked "Z" or "UTC" is kept out of this and stays UTC.
    if (here.offset == *zone_offset && zone_name != "UTC") return here;
    if (*zone_offset == 0 && zone_name == "UTC") return Time{t.sec, nsec, 0, "UTC"};
    t.zone = OffsetName(*zone_offset);
    return t;
  }
  if (!zone_name.empty()) {
    // A zone abbreviation: the local zone's offset when it is the local one's name.
    int64_t guess = local - LocalOffsetAt(local);
    // The guess uses the offset found by reading the wall clock as UTC, which is near enough to
    // see which local name applies around that time.
    Time here = LocalTime(guess, nsec);
    if (here.zone == zone_name) return LocalTime(local - here.offset, nsec);
    if (zone_name == "UTC" || zone_name == "GMT") return Time{local, nsec, 0, zone_name};
    // An abbreviation that is not the local one keeps its name with offset 0, so the clock reading
    // is taken as UTC.
    return Time{local, nsec, 0, zone_name};
  }
  // Fields in the local zone: find the offset that maps them back to themselves.
  int32_t off = LocalOffsetAt(local);
  // The first offset can be wrong near a clock change, so it is looked up again at the corrected
  // instant. If a zone goes from -5 to -4 hours at 07:00 UTC, 03:30 first gives -5 and 08:30 UTC;
  // there the offset is -4, so the result is 07:30 UTC.
  int32_t off2 = LocalOffsetAt(local - off);
  return LocalTime(local - off2, nsec);
}

// Adds up pairs of number and unit, in whatever order they come, in nanoseconds: "1h30m" is 3600e9
// + 30 * 60e9. The sign stands once, in front, and applies to the sum.
service::Result<int64_t> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return service::Error("time: invalid duration \"" + orig + "\""); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit.
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') v += (s[i++] - '0') * scale, scale /= 10, digits = true;
    }
    // Catches a unit without a number and a lone dot.
    if (!digits) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit reaches to the next digit or dot, which begins another pair.
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return service::Error("time: missing unit in duration \"" + orig + "\"");
    long double mult;
    // Microseconds may be written with "u", with the micro sign or with the Greek letter mu, which
    // are different bytes in UTF-8.
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return service::Error("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + orig + "\"");
    total += v * mult;
    // Tested after each pair, because converting a floating-point value that is out of range to an
    // integer is undefined.
    if (total > 9.223372036854775807e18L) return invalid();
    s.remove_prefix(u);
  }
  // Rounds to the nearest nanosecond, which absorbs the small errors of decimal fractions. The
  // total is not negative here, so adding a half is right for both signs.
  int64_t ns = static_cast<int64_t>(total + 0.5L);
  return neg ? -ns : ns;
}

// Below one second it uses the largest unit that gives at least 1, above that hours, minutes and
// seconds: 1500 gives "1.5µs" and 90500000000 gives "1m30.5s".
std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, int prec) {
    // v as a decimal with `prec` fraction digits, trailing zeros dropped.
    std::string whole = std::to_string(v / static_cast<uint64_t>(std::pow(10, prec)));
    std::string f = std::to_string(v % static_cast<uint64_t>(std::pow(10, prec)));
    // The zeros in front must be put back before those at the end are dropped: 1050 with three
    // digits has the remainder "50", then "050", and prints as "1.05".
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? whole : whole + "." + f;
  };
  if (u < 1000000000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1000000) out = frac(u, 3) + "\xC2\xB5s";
    else out = frac(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t rem = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    if (h) out += std::to_string(h) + "h";
    // Minutes appear after hours even when they are 0, and seconds in every case, so one hour is
    // "1h0m0s".
    if (h || m) out += std::to_string(m) + "m";
    out += frac(s * 1000000000ULL + rem, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace service::tmpl
