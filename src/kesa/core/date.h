// Calendar arithmetic on the proleptic Gregorian calendar, in UTC with no time zones, and the
// ISO 8601 reader that turns date values into epoch milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kesa {

inline constexpr int64_t kMillisPerDay = 86400000;

// Days from 1970-01-01 to the given date (negative before it). `month` is 1-12, `day` 1-31.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(int64_t days);

// Parses "YYYY-MM-DD", optionally followed by "T" or a space and "hh:mm", ":ss", a fraction of a
// second, and "Z" or a numeric offset (+hh:mm, +hhmm, +hh). A date-time without an offset is
// read as UTC. Returns UTC epoch milliseconds, or nullopt when the text is not in that form or
// names an impossible date or time.
std::optional<int64_t> parse_iso8601_millis(std::string_view text);

}  // namespace kesa
