#pragma once
// Times as templates handle them: formatting and parsing with reference-
// moment layouts ("2006-01-02 15:04:05 MST"), the local zone and named
// zones from the tz database, and durations ("1h30m", "-1.5h").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/gateway/template/value.h"

namespace service::tmpl {


// A calendar date and clock reading (proleptic Gregorian).
struct Civil {
  int64_t year;
  int month, day, hour, minute, second, weekday, yday;  // weekday 0 = Sunday, yday from 1
};
// The calendar reading of seconds since 1970-01-01T00:00:00 (zone already applied).
Civil ToCivil(int64_t local_sec);
// Days since 1970-01-01 of a date; months and days out of range carry over.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);
// True when the time is shown in the local zone (its offset and zone name
// are the local zone's at that instant).
bool IsLocal(const Time& t);

// The instant shown in the process's local zone (the TZ environment).
Time LocalTime(int64_t sec, int32_t nsec = 0);
Time Now();
// The instant in the named zone ("UTC", "Local", "Europe/Berlin"); nullopt
// for an unknown or malformed name.
std::optional<Time> ZoneTime(int64_t sec, int32_t nsec, std::string_view zone);
// The zero time, 0001-01-01 00:00:00 UTC.
Time ZeroTime();

std::string FormatTime(const Time& t, std::string_view layout);
// Parses `value` by `layout`; fields without a zone are read in the local zone.
service::Result<Time> ParseTime(std::string_view layout, std::string_view value);

// A duration text as nanoseconds.
service::Result<int64_t> ParseDuration(std::string_view s);
// "1h2m3s", "1.5s", "250ms", "0s".
std::string FormatDuration(int64_t ns);

}  // namespace service::tmpl
