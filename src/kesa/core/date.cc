/*
 * Converts between civil dates and days since 1970-01-01, and parses ISO 8601 style timestamps
 * into milliseconds since the epoch in UTC. The converters use a March-based year, so the leap day
 * falls at the end of each year, and 400-year eras. The parser reads fixed-width fields with
 * Cursor, validates each field and applies any zone offset.
 */
#include "kesa/core/date.h"

#include <cctype>

namespace kesa {

// Howard Hinnant's days_from_civil / civil_from_days.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // January and February count as months 11 and 12 of the previous year.
  year -= month <= 2;
  // Floor division, so negative years fall into the correct 400-year era.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  // Day of the year counted from March 1: March 1 gives 0 and January 1 (month 1, offset 10) gives
  // 306.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 shifts the origin to 1970-01-01. Tracing 1970-01-01 gives year 1969, era 4, yoe 369,
  // doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Removes the leap days within the era before dividing by 365 to get the year of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 belong to the next civil year in this March-based count.
  return {y + (m <= 2), m, d};
}

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  // Returns '\0' at the end, so take() and the digit tests fail without reading past the text.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `width` decimal digits.
  std::optional<unsigned> digits(int width) {
    if (text_.size() - pos_ < static_cast<size_t>(width)) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text_[pos_ + static_cast<size_t>(i)];
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += static_cast<size_t>(width);
    return value;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

// Accepts [-]YYYY-MM-DD, optionally followed by T or space, HH:MM[:SS[.fraction]] and then Z or a
// +/-HH[[:]MM] offset. Any other input yields nullopt.
std::optional<int64_t> parse_iso8601_millis(std::string_view text) {
  Cursor c(text);
  const bool negative_year = c.take('-');
  auto year = c.digits(4);
  if (!year || !c.take('-')) return std::nullopt;
  auto month = c.digits(2);
  if (!month || !c.take('-')) return std::nullopt;
  auto day = c.digits(2);
  if (!day) return std::nullopt;
  const int64_t y = negative_year ? -static_cast<int64_t>(*year) : *year;
  // The day is checked against its month with the leap rule, so 2023-02-29 is rejected and
  // 2024-02-29 is accepted.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(y, *month)) return std::nullopt;
  int64_t millis = days_from_civil(y, *month, *day) * kMillisPerDay;
  // A date alone means midnight UTC.
  if (c.at_end()) return millis;

  if (!c.take('T') && !c.take(' ')) return std::nullopt;
  auto hour = c.digits(2);
  if (!hour || !c.take(':')) return std::nullopt;
  auto minute = c.digits(2);
  if (!minute) return std::nullopt;
  unsigned second = 0;
  int64_t fraction_millis = 0;
  if (c.take(':')) {
    auto s = c.digits(2);
    if (!s) return std::nullopt;
    second = *s;
    if (c.take('.') || c.take(',')) {
      // Keep millisecond precision; further digits are read and dropped.
      int count = 0;
      while (std::isdigit(static_cast<unsigned char>(c.peek()))) {
        const int digit = c.peek() - '0';
        c.take(c.peek());
        if (count < 3) fraction_millis = fraction_millis * 10 + digit;
        ++count;
      }
      if (count == 0) return std::nullopt;
      // Pads the fraction to milliseconds: ".5" gives 500, and ".1234" keeps 123.
      for (int i = count; i < 3; ++i) fraction_millis *= 10;
    }
  }
  // Ranges are checked after all fields are read; a leap second of 60 is rejected.
  if (*hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  millis += ((static_cast<int64_t>(*hour) * 60 + *minute) * 60 + second) * 1000 + fraction_millis;

  // Succeeds only if nothing follows the time or the Z; "...Zx" fails.
  if (c.at_end() || c.take('Z')) return c.at_end() ? std::optional<int64_t>(millis) : std::nullopt;
  const char sign = c.peek();
  if (sign != '+' && sign != '-') return std::nullopt;
  c.take(sign);
  auto offset_hours = c.digits(2);
  if (!offset_hours) return std::nullopt;
  unsigned offset_minutes = 0;
  if (!c.at_end()) {
    // The colon is optional, so "+0530" and "+05:30" parse the same.
    c.take(':');
    auto m = c.digits(2);
    if (!m) return std::nullopt;
    offset_minutes = *m;
  }
  if (!c.at_end() || *offset_hours > 23 || offset_minutes > 59) return std::nullopt;
  const int64_t offset = (static_cast<int64_t>(*offset_hours) * 60 + offset_minutes) * 60000;
  // The offset is subtracted for '+' to reach UTC, so 00:00+01:00 lands one hour before that day's
  // midnight UTC.
  return sign == '+' ? millis - offset : millis + offset;
}

}  // namespace kesa
