// RFC 3339 date-time text: strict reading and UTC writing.
//
// Parse accepts exactly "YYYY-MM-DDTHH:MM:SS", an optional fraction of one
// or more digits after ".", and "Z" or "+hh:mm"/"-hh:mm": upper-case "T"
// and "Z" only, no blanks, no leap second 60, and calendar-checked dates
// (the 30th of February fails), every year from 0000 to 9999. Digits past
// nanoseconds are truncated.
// Format writes UTC with "Z": FormatSeconds always whole seconds (the
// fraction is dropped, not rounded), Format the fraction only as needed.
//
//   auto t = TRY(timefmt::Parse("2026-01-02T03:04:05.5+01:00"));
//   timefmt::FormatSeconds(t);  // "2026-01-02T02:04:05Z"
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace seam::timefmt {

// The same type as context::Time: a clock reading. It counts nanoseconds in
// 64 bits, so it spans only about the years 1678 to 2261.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// An instant that any RFC 3339 text names, from year 0000 to 9999 (and the
// offsets around them): whole seconds since 1970 and the nanoseconds within
// that second.
struct Instant {
  std::chrono::sys_seconds seconds;
  std::int32_t nanoseconds = 0;  // 0 to 999'999'999

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

Instant InstantOf(Time t);

inline const errors::Error ErrInvalid = errors::New("timefmt: invalid RFC 3339 date-time");

struct Parsed {
  Instant time;            // the instant, in UTC
  int offset_seconds = 0;  // the written offset from UTC ("Z" is 0)
};

errors::Result<Instant> Parse(std::string_view text);
errors::Result<Parsed> ParseWithOffset(std::string_view text);

// "2006-01-02T15:04:05Z"
std::string FormatSeconds(Instant t);
std::string FormatSeconds(Time t);
// "2006-01-02T15:04:05.5Z": up to nine fraction digits, trailing zeros and
// an all-zero fraction left out.
std::string Format(Instant t);
std::string Format(Time t);

}  // namespace seam::timefmt

namespace timefmt = seam::timefmt;
