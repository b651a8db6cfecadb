/*
 * Checks strictly whether a text is an RFC 3339 time with upper-case T and Z. IsRFC3339 moves a
 * Scanner once from left to right over the text, then tests the ranges of the numbers it
 * collected. The scanner's position never passes the end.
 */
#include "appdescriptor/detail.h"

namespace appdescriptor::detail {

namespace {

int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Needs a month from 1 to 12, as it indexes the table. The year 2000 is leap, 1900 is not.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Digits(size_t n, int& out) {
    if (s_.size() - i_ < n) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k, ++i_) {
      if (s_[i_] < '0' || s_[i_] > '9') return false;
      out = out * 10 + (s_[i_] - '0');
    }
    return true;
  }
  bool Literal(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool AtDigit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  void Skip() { ++i_; }
  bool AtEnd() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool IsRFC3339(std::string_view s) {
  Scanner in(s);
  int year, month, day, hour, minute, second;
  // A mismatch ends the chain and returns, so no unset number is read later.
  if (!(in.Digits(4, year) && in.Literal('-') && in.Digits(2, month) && in.Literal('-') && in.Digits(2, day) &&
        in.Literal('T') && in.Digits(2, hour) && in.Literal(':') && in.Digits(2, minute) && in.Literal(':') &&
        in.Digits(2, second))) {
    return false;
  }
  if (in.Literal('.')) {
    if (!in.AtDigit()) return false;
    while (in.AtDigit()) in.Skip();
  }
  if (!in.Literal('Z')) {
    if (!in.Literal('+') && !in.Literal('-')) return false;
    int offset_hours, offset_minutes;
    if (!(in.Digits(2, offset_hours) && in.Literal(':') && in.Digits(2, offset_minutes))) return false;
    if (offset_hours > 23 || offset_minutes > 59) return false;
  }
  if (!in.AtEnd()) return false;
  // The month is tested before DaysIn is called, which keeps the table index in range.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month)) return false;
  return hour <= 23 && minute <= 59 && second <= 59;
}

}  // namespace appdescriptor::detail
