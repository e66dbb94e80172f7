/*
 * Tests the conversion between proleptic civil dates and day counts from 1970-01-01, and the
 * parsing of ISO 8601 text into UTC milliseconds. Rejected text yields std::nullopt.
 */
#include "kesa/core/date.h"

#include <gtest/gtest.h>

namespace kesa {
namespace {

TEST(Date, DayNumbersRoundTrip) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 2000-03-01 is 11017 days after 1970-01-01, and the day before the epoch is -1.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // A step of 97 days over ±800000 days samples many day, month and year combinations, including
  // dates long before the epoch. Every sampled day must survive the round trip.
  for (int64_t days = -800000; days < 800000; days += 97) {
    const CivilDate date = civil_from_days(days);
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), days);
  }
}

TEST(Date, ReadsIso8601AsUtcMillis) {
  // As the rows show, a missing zone is read as UTC, and "+02:00" and "-0200" are subtracted to
  // reach UTC. Fractions are cut to whole milliseconds, so .123456 gives 123, and times before the
  // epoch give negative values.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"1970-01-01", 0},
      {"2024-02-29", 1709164800000},
      {"2024-02-29T12:30:00Z", 1709209800000},
      {"2024-02-29T12:30Z", 1709209800000},
      {"2024-02-29T12:30:00.5Z", 1709209800500},
      {"2024-02-29T12:30:00.123456Z", 1709209800123},
      {"2024-02-29T14:30:00+02:00", 1709209800000},
      {"2024-02-29T10:30:00-0200", 1709209800000},
      {"2024-02-29T12:30:00", 1709209800000},
      {"2024-02-29 12:30:00Z", 1709209800000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T12:00:00Zjunk", std::nullopt},
      {"2024-01-01T12:00:00.Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  // The text is attached to the failure, so the failing row can be identified.
  for (const auto& [text, millis] : cases) EXPECT_EQ(parse_iso8601_millis(text), millis) << text;
}

}  // namespace
}  // namespace kesa
