/*
 * These tests run two tables against the status extras of a descriptor. The first table feeds one
 * value at a time to StatusExtra::Accepts under a type name and pins the length, character and
 * date limits of that type. The second passes whole maps through FilterStatusExtras, which
 * combines the declared keys with those per-type checks. Descriptors come from Lookup as copies,
 * so the one with extra declarations is edited here without changing the registry.
 */
#include <gtest/gtest.h>

#include "appdescriptor/appdescriptor.h"

namespace appdescriptor {
namespace {

TEST(AcceptsTest, ValueTypes) {
  // Forty characters is the longest token accepted; the row that appends one more "a" makes 41 and
  // is refused.
  const std::string forty(40, 'a');
  struct Case {
    const char* type;
    // A std::string rather than a C string, because the NUL row must carry all six of its bytes:
    // C, colon, backslash, a, NUL, b. A const char* would end at the NUL and turn the row into a
    // plain accepted path.
    std::string value;
    bool want;
    const char* why;
  } cases[] = {
      {"token", forty, true, "40 characters"},
      {"token", "a_1", true, "lower-case letters, digits and underscores"},
      {"token", forty + "a", false, "41 characters"},
      {"token", "", false, "empty"},
      {"token", "Abc", false, "upper case"},
      {"token", "a-b", false, "hyphen"},
      {"token", "abc\n", false, "trailing line break"},

      {"rfc3339", "2024-05-01T12:30:00Z", true, "UTC"},
      {"rfc3339", "2024-05-01T12:30:00+02:00", true, "offset"},
      {"rfc3339", "2024-05-01T12:30:00.123456789-07:30", true, "fraction and negative offset"},
      {"rfc3339", "2024-02-29T00:00:00Z", true, "leap day"},
      {"rfc3339", "1600-01-01T00:00:00Z", true, "before the nanosecond clock's range"},
      {"rfc3339", "9999-12-31T23:59:59Z", true, "last year of four digits"},
      {"rfc3339", "2024-05-01", false, "bare date"},
      {"rfc3339", "2024-05-01T12:30:00", false, "no zone"},
      {"rfc3339", "2024-05-01T12:30Z", false, "no seconds"},
      {"rfc3339", "2024-05-01T12:30:00.Z", false, "empty fraction"},
      {"rfc3339", "2024-05-01t12:30:00Z", false, "lower-case t"},
      {"rfc3339", "2024-05-01T12:30:00z", false, "lower-case z"},
      {"rfc3339", "2024-05-01 12:30:00Z", false, "space for T"},
      {"rfc3339", "2023-02-29T00:00:00Z", false, "no leap day"},
      {"rfc3339", "2024-02-30T00:00:00Z", false, "February 30"},
      {"rfc3339", "2024-13-01T00:00:00Z", false, "month 13"},
      {"rfc3339", "2024-05-01T24:00:00Z", false, "hour 24"},
      {"rfc3339", "2024-05-01T12:60:00Z", false, "minute 60"},
      {"rfc3339", "2024-05-01T12:30:60Z", false, "second 60"},
      {"rfc3339", "2024-05-01T12:30:00+24:00", false, "offset hour 24"},
      {"rfc3339", "2024-05-01T12:30:00+0200", false, "offset without colon"},
      {"rfc3339", "2024-05-01T12:30:00Z ", false, "trailing space"},
      {"rfc3339", "2024-05-01T12:30:00." + std::string(38, '1') + "+02:00", true, "64 bytes"},
      {"rfc3339", "2024-05-01T12:30:00." + std::string(39, '1') + "+02:00", false, "65 bytes"},

      {"abspath", "C:\\Users\\me\\Saxel", true, "drive-rooted"},
      {"abspath", "d:/data", true, "drive-rooted with a forward slash"},
      {"abspath", "\\\\server\\share\\x", true, "two separators"},
      {"abspath", "/var/lib/saxel", true, "the host's absolute form"},
      {"abspath", "C:\\Users\\Zoë", true, "non-ASCII text"},
      {"abspath", "Users\\me", false, "relative"},
      {"abspath", "C:data", false, "drive and colon without a separator"},
      {"abspath", "\\Users", false, "one backslash"},
      {"abspath", "1:\\x", false, "no drive letter"},
      {"abspath", "C:\\a\tb", false, "tab"},
      {"abspath", "C:\\a\x7f", false, "DEL"},
      {"abspath", "C:\\a\xc2\x85", false, "a C1 control takes two bytes"},
      {"abspath", std::string("C:\\a\0b", 6), false, "NUL"},
      {"abspath", "C:\\a\xff", false, "invalid UTF-8"},
      {"abspath", "C:\\a\xc0\xaf", false, "overlong UTF-8"},
      {"abspath", "C:\\a\xed\xa0\x80", false, "encoded surrogate"},
      {"abspath", "", false, "empty"},
      {"abspath", "C:\\" + std::string(1021, 'a'), true, "1024 bytes"},
      {"abspath", "C:\\" + std::string(1022, 'a'), false, "1025 bytes"},

      {"path", "C:\\x", false, "unknown type"},
      {"", "abc", false, "no type"},
  };
  for (const Case& c : cases) {
    // The key is the same in every row, so only the type and the value vary.
    StatusExtra extra{"k", c.type};
    EXPECT_EQ(extra.Accepts(c.value), c.want) << c.type << ": " << c.why;
  }
}

// A value survives only if its key is declared and its own type accepts it. A refused value is
// dropped alone: "Fast" fails as a token because of its capital, while the path and the time
// beside it stay.
TEST(FilterStatusExtrasTest, KeepsDeclaredAcceptedValuesOnly) {
  Descriptor many = *Lookup("saxel");
  // One extra of each type, so that a filter applying one type to all keys would show up.
  many.StatusExtras = {{"storage_location", "abspath"}, {"mode", "token"}, {"since", "rfc3339"}};
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Descriptor d;
    Map raw;
    Map want;
  } cases[] = {
      {"relative path and an undeclared key", *Lookup("saxel"),
       {{"storage_location", "data\\saxel"}, {"other", "C:\\x"}}, {}},
      {"absolute path", *Lookup("saxel"),
       {{"storage_location", "D:\\Saxel"}, {"other", "x"}},
       {{"storage_location", "D:\\Saxel"}}},
      {"nothing reported", *Lookup("saxel"), {}, {}},
      {"no extras declared", *Lookup("corvinel"), {{"storage_location", "D:\\Saxel"}}, {}},
      {"each value by its own type", many,
       {{"storage_location", "D:\\S"}, {"mode", "Fast"}, {"since", "2024-05-01T00:00:00Z"}, {"x", "y"}},
       {{"storage_location", "D:\\S"}, {"since", "2024-05-01T00:00:00Z"}}},
  };
  for (const Case& c : cases) {
    // The input is copied before the call so that the second check can prove the filter builds a
    // new map and leaves the caller's unchanged.
    const Map before = c.raw;
    EXPECT_EQ(c.d.FilterStatusExtras(c.raw), c.want) << c.name;
    EXPECT_EQ(c.raw, before) << c.name;
  }
  // Keys come back in the order of declaration; sorted order would put "mode" first.
  EXPECT_EQ(many.StatusExtraKeys(), (std::vector<std::string>{"storage_location", "mode", "since"}));
}

}  // namespace
}  // namespace appdescriptor
