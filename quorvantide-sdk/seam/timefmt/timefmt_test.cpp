/*
 * Pins down what the date-time reader accepts and refuses, the exact wording of its errors, and
 * the text the writers produce. Expected values are built from calendar parts by At and InstantAt,
 * independently of the parser. At yields the nanosecond clock type and so suits only dates near
 * the present; InstantAt serves the far years.
 */
#include "seam/timefmt/timefmt.h"

#include <gtest/gtest.h>

namespace timefmt = seam::timefmt;
using namespace std::chrono;

namespace {

// The date is turned into nanoseconds since 1970 before the rest is added, so the year must lie
// within the range of Time.
timefmt::Time At(int y, unsigned m, unsigned d, int hh, int mm, int ss, long long ns = 0) {
  return timefmt::Time(sys_days(year_month_day{year(y), month(m), day(d)}).time_since_epoch()) + hours(hh) +
         minutes(mm) + seconds(ss) + nanoseconds(ns);
}

// An instant of any year, also those a Time cannot hold.
timefmt::Instant InstantAt(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int32_t ns = 0) {
  return {sys_days(year_month_day{year(y), month(m), day(d)}) + hours(hh) + minutes(mm) + seconds(ss), ns};
}

// Cases cover fractions below, at and beyond nine digits, offsets of both signs, a leap day, a
// time before 1970 and both ends of the year range. The two 23:59 offsets push the instant out of
// the four-digit years: 0000-01-01T00:00:00+23:59 falls on the last day of year -1.
TEST(Parse, AcceptsRFC3339DateTimes) {
  struct Case {
    const char* text;
    timefmt::Instant want;
    int offset;
  } cases[] = {
      {"2026-01-02T03:04:05Z", InstantAt(2026, 1, 2, 3, 4, 5), 0},
      {"2026-01-02T03:04:05.5Z", InstantAt(2026, 1, 2, 3, 4, 5, 500'000'000), 0},
      {"2026-01-02T03:04:05.123456789Z", InstantAt(2026, 1, 2, 3, 4, 5, 123'456'789), 0},
      {"2026-01-02T03:04:05.1234567891Z", InstantAt(2026, 1, 2, 3, 4, 5, 123'456'789), 0},
      {"2026-01-02T03:04:05+01:30", InstantAt(2026, 1, 2, 1, 34, 5), 5400},
      {"2026-01-02T00:30:00-02:00", InstantAt(2026, 1, 2, 2, 30, 0), -7200},
      {"2024-02-29T23:59:59Z", InstantAt(2024, 2, 29, 23, 59, 59), 0},
      {"1969-12-31T23:59:59Z", InstantAt(1969, 12, 31, 23, 59, 59), 0},
      {"2026-01-02T03:04:05+00:00", InstantAt(2026, 1, 2, 3, 4, 5), 0},
      // Every four-digit year, also outside what a nanosecond clock holds.
      {"0000-01-01T00:00:00Z", InstantAt(0, 1, 1, 0, 0, 0), 0},
      {"0000-01-01T00:00:00+23:59", InstantAt(-1, 12, 31, 0, 1, 0), 86340},
      {"0000-02-29T12:00:00Z", InstantAt(0, 2, 29, 12, 0, 0), 0},
      {"1013-01-01T00:00:00Z", InstantAt(1013, 1, 1, 0, 0, 0), 0},
      {"1677-01-01T00:00:00.999999999Z", InstantAt(1677, 1, 1, 0, 0, 0, 999'999'999), 0},
      {"2262-04-12T00:00:00Z", InstantAt(2262, 4, 12, 0, 0, 0), 0},
      {"9999-12-31T23:59:59.999999999Z", InstantAt(9999, 12, 31, 23, 59, 59, 999'999'999), 0},
      {"9999-12-31T23:59:59-23:59", InstantAt(10000, 1, 1, 23, 58, 59), -86340},
  };
  for (const auto& c : cases) {
    auto parsed = timefmt::ParseWithOffset(c.text);
    // ASSERT rather than EXPECT, since the lines below read through parsed and need a value.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->time, c.want) << c.text;
    EXPECT_EQ(parsed->offset_seconds, c.offset) << c.text;
  }
}

// The texts are near misses: missing parts, lower-case letters, impossible dates and times, blanks
// at either end, a full-width digit. A five-digit year fails because its fifth character stands
// where the first "-" belongs.
TEST(Parse, RefusesAnythingElse) {
  for (const char* text : {
           "", "2026-01-02", "2026-01-02T03:04Z", "2026-01-02T03:04:05", "2026-01-02 03:04:05Z",
           "2026-01-02t03:04:05Z", "2026-01-02T03:04:05z", "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z",
           "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z", "2026-01-00T00:00:00Z", "2026-01-02T24:00:00Z",
           "2026-01-02T03:60:00Z", "2026-12-31T23:59:60Z", "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0100",
           "2026-01-02T03:04:05+24:00", "2026-01-02T03:04:05+01:60", "2026-01-02T03:04:05Z ",
           " 2026-01-02T03:04:05Z", "2026-1-02T03:04:05Z", "+2026-01-02T03:04:05Z", "2026-01-02T03:04:05ZZ",
           "2026-01-02T03:04:05,5Z", "２026-01-02T03:04:05Z", "0000-02-30T00:00:00Z",
           "1900-02-29T00:00:00Z", "10000-01-01T00:00:00Z"}) {
    auto parsed = timefmt::Parse(text);
    // The && keeps error() from being asked of a result that holds a value.
    EXPECT_TRUE(!parsed && errors::Is(parsed.error(), timefmt::ErrInvalid)) << text;
  }
}

// Covers both writers on both types, including times before 1970, where dropping the fraction must
// still round down.
TEST(Format, WritesUTCWithZ) {
  auto t = At(2026, 1, 2, 3, 4, 5, 500'000'000);
  EXPECT_EQ(timefmt::FormatSeconds(t), "2026-01-02T03:04:05Z");
  EXPECT_EQ(timefmt::Format(t), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(timefmt::Format(At(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05Z");
  EXPECT_EQ(timefmt::Format(At(2026, 1, 2, 3, 4, 5, 1)), "2026-01-02T03:04:05.000000001Z");
  EXPECT_EQ(timefmt::FormatSeconds(At(2026, 1, 2, 3, 4, 5, 999'999'999)), "2026-01-02T03:04:05Z");
  // Half a second before 1970 lies in the second 23:59:59; truncating towards zero would print
  // 1970-01-01T00:00:00Z.
  EXPECT_EQ(timefmt::FormatSeconds(At(1969, 12, 31, 23, 59, 59, 500'000'000)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(timefmt::Format(At(1969, 12, 31, 23, 59, 59, 250'000'000)), "1969-12-31T23:59:59.25Z");
  // What is written reads back as the same instant, in any year.
  auto back = timefmt::Parse(timefmt::Format(*timefmt::Parse("2026-07-01T12:00:00.75+05:00")));
  EXPECT_EQ(*back, InstantAt(2026, 7, 1, 7, 0, 0, 750'000'000));
  // These texts are already in the form Format writes (UTC, no trailing zeros), so they can be
  // compared as strings.
  for (const char* text : {"0000-01-01T00:00:00Z", "0001-02-03T04:05:06.7Z", "9999-12-31T23:59:59.999999999Z"}) {
    EXPECT_EQ(timefmt::Format(*timefmt::Parse(text)), text);
  }
  EXPECT_EQ(timefmt::FormatSeconds(*timefmt::Parse("9999-12-31T23:59:59.5Z")), "9999-12-31T23:59:59Z");
  EXPECT_EQ(timefmt::InstantOf(At(2026, 1, 2, 3, 4, 5, 7)), InstantAt(2026, 1, 2, 3, 4, 5, 7));
  EXPECT_EQ(timefmt::InstantOf(At(1969, 12, 31, 23, 59, 59, 250'000'000)),
            InstantAt(1969, 12, 31, 23, 59, 59, 250'000'000));
}

// Callers see these messages, so the full text is compared: the ErrInvalid message, the quoted
// input, then the reason. A missing zone is told apart from a malformed one such as "+01", and a
// missing seconds field is reported as a wrong overall shape.
TEST(Parse, SaysWhatIsMissing) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"2026-01-02T03:04:05", "missing time zone offset: want Z or +hh:mm"},
      {"2026-01-02T03:04:05.25", "missing time zone offset: want Z or +hh:mm"},
      {"2026-01-02T03:04", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-01-02T03:04:05+01", "want Z or +hh:mm"},
  };
  for (const auto& c : cases) {
    auto parsed = timefmt::Parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Message(),
              timefmt::ErrInvalid.Message() + ": \"" + c.text + "\": " + c.why);
  }
}

}  // namespace
