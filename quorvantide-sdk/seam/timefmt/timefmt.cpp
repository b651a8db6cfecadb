/*
 * Reads RFC 3339 text into instants and writes instants back as UTC. ParseWithOffset walks the
 * text once from left to right (fixed-width date and time, fraction, zone) and Parse drops its
 * offset. On the way out, the Time overloads go through InstantOf and then share the Instant code,
 * with Whole writing the part up to the seconds. Each refusal is built by Invalid, which wraps
 * ErrInvalid so that callers can test for it with errors::Is.
 */
#include "seam/timefmt/timefmt.h"

#include <cstdio>

namespace seam::timefmt {

namespace {

using namespace std::chrono;

// Reads n decimal digits at text[pos]; false when any is not a digit.
bool Digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

errors::Error Invalid(std::string_view text, std::string_view why) {
  return errors::Errorf("%w: %q: %s", ErrInvalid, text, why);
}

}  // namespace

errors::Result<Parsed> ParseWithOffset(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The order matters: Digits checks its own bounds, but the separators are indexed directly, so
  // the test for 19 characters must come before text[4].
  if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return Invalid(text, "want YYYY-MM-DDTHH:MM:SS");
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // This must precede the conversion to sys_days below, which gives no meaningful day for a date
  // such as the 30th of February.
  if (!date.ok()) return Invalid(text, "no such date");
  if (hour > 23 || minute > 59 || second > 59) return Invalid(text, "time of day out of range");

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t first = pos;
    // The first digit is worth 100'000'000 ns and each further one a tenth of that, so ".25" gives
    // 200'000'000 + 50'000'000. After nine digits scale is 0 and the rest add nothing.
    std::int32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;  // digits past nanoseconds are truncated
      scale /= 10;
      ++pos;
    }
    if (pos == first) return Invalid(text, "empty fraction");
  }
  int offset = 0;
  if (pos == text.size()) {
    return Invalid(text, "missing time zone offset: want Z or +hh:mm");
  } else if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int sign = text[pos] == '-' ? -1 : 1;
    int oh, om;
    // Digits covers the hour's bounds; the colon needs its own check, as "+01" ends right before
    // it.
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om)) {
      return Invalid(text, "want Z or +hh:mm");
    }
    if (oh > 23 || om > 59) return Invalid(text, "offset out of range");
    // Local time is ahead of UTC for "+", so the offset is subtracted below: 03:04:05+01:30 has
    // offset 5400 and becomes 01:34:05 UTC.
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return Invalid(text, "want Z or +hh:mm");
  }
  if (pos != text.size()) return Invalid(text, "trailing text");

  // Seconds in 64 bits hold every year of four digits with room to spare.
  sys_seconds at = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  return Parsed{Instant{at, nanos}, offset};
}

errors::Result<Instant> Parse(std::string_view text) {
  auto parsed = TRY(ParseWithOffset(text));
  return parsed.time;
}

Instant InstantOf(Time t) {
  // floor, not a truncating cast, keeps nanoseconds at 0 or above before 1970: -0.75 s becomes
  // second -1 and 250'000'000 ns.
  auto whole = floor<seconds>(t);
  return Instant{sys_seconds(whole.time_since_epoch()), static_cast<std::int32_t>((t - whole).count())};
}

namespace {

std::string Whole(sys_seconds t) {
  // Rounding down here too keeps the time of day positive: second -1 is day -1 at 23:59:59.
  auto day = floor<days>(t);
  year_month_day date{day};
  hh_mm_ss tod{t - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buffer;
}

}  // namespace

std::string FormatSeconds(Instant t) { return Whole(t.seconds) + "Z"; }
std::string FormatSeconds(Time t) { return FormatSeconds(InstantOf(t)); }

std::string Format(Instant t) {
  std::string out = Whole(t.seconds);
  if (t.nanoseconds != 0) {
    char digits[16];
    // Padding to nine digits keeps the place value: 1 becomes ".000000001". The trimming below
    // stops at a digit other than 0, which exists because the fraction is not zero.
    std::snprintf(digits, sizeof digits, ".%09d", static_cast<int>(t.nanoseconds));
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string Format(Time t) { return Format(InstantOf(t)); }

}  // namespace seam::timefmt
