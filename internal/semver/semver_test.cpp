/*
 * Pins down what Compare promises: the order it gives, the texts it accepts and the exact wording
 * of its errors. The ordering tests go through MustCompare, which turns an unexpected error into a
 * failed expectation. The validity and error tests call Compare directly, because there the error
 * itself is the result under test. The tests are tables of cases and share no state, so a new rule
 * is usually one more row.
 */
#include "semver/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace semver {
namespace {

// For inputs that must be valid. A failure is recorded without ending the test, so the remaining
// pairs are still compared.
int MustCompare(std::string_view a, std::string_view b) {
  auto c = Compare(a, b);
  EXPECT_TRUE(c.has_value()) << a << " vs " << b << ": " << c.error().Message();
  // 99 lies outside -1, 0 and 1, so a refused pair also fails the caller's own expectation.
  return c.value_or(99);
}

TEST(CompareTest, PublishedPrecedenceChainIsStrictlyIncreasing) {
  // The position in the list is the expected rank, so a new entry must go exactly where it sorts.
  // beta.2 before beta.11 would break under a plain text comparison.
  const std::vector<std::string> chain = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
  // Every pair, both ways, so a broken antisymmetry shows too.
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      // Derived from the indexes alone: beta.2 at 4 against beta.11 at 5 wants -1, the swapped
      // pair wants 1, and a text against itself wants 0.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(MustCompare(chain[i], chain[j]), want) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(CompareTest, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
    const char* why;
  } cases[] = {
      {"1.0.0", "v1.0.0", 0, "one leading v is ignored"},
      {"1.0.0+build.5", "1.0.0+other", 0, "build metadata is ignored"},
      {"1.0.0+build.5", "1.0.0", 0, "build metadata is ignored against none"},
      {"1.0.0-rc.9", "1.0.0-rc.10", -1, "numeric identifiers compare as numbers"},
      {"1.0.0-rc.a", "1.0.0-rc.9", 1, "alphanumeric beats numeric"},
      {"1.0.0-1", "1.0.0-a", -1, "numeric ranks below alphanumeric"},
      {"1.0.0-Z", "1.0.0-a", -1, "ASCII order"},
      {"1.0.0-alpha-2", "1.0.0-alpha-10", 1, "a hyphen makes the identifier alphanumeric"},
      {"1.0.0-0a", "1.0.0-9", 1, "digits mixed with letters are alphanumeric"},
      {"1.0.0-123456789012345678901234567890", "1.0.0-99999999999999999999999999999", 1,
       "30 digits beat 29 digits without conversion"},
      {"1.0.0-123456789012345678901234567890", "1.0.0-123456789012345678901234567891", -1,
       "equal-length digit strings compare by bytes"},
      {"1.0.0-alpha", "1.0.0-alpha.0", -1, "a shorter list is smaller"},
      {"1.0.0-x.y", "1.0.0-x.y", 0, "equal lists"},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1, "the largest major compares unsigned"},
      {"0.10.0", "0.9.0", 1, "components compare as numbers, not text"},
      {"1.2.10", "1.2.9", 1, "patch compares as a number"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustCompare(c.a, c.b), c.want) << c.why;
    // Swapping the arguments must flip the sign; a want of 0 stays 0, so equal rows are checked
    // for symmetry too.
    EXPECT_EQ(MustCompare(c.b, c.a), -c.want) << c.why << " (reversed)";
  }
}

// Compares each text with itself, so a valid one must give 0 and an invalid one can only be named
// as itself in the message.
TEST(CompareTest, Validity) {
  const std::string invalid = " is not a valid SemVer 2.0 version";
  const std::string range = " has an invalid numeric component: ";
  const std::string zero = " has a numeric prerelease identifier with a leading zero";
  struct Case {
    // A std::string rather than a C string, because one row holds a NUL byte as its sixth
    // character, which would otherwise end the text early.
    std::string text;
    std::string message;  // empty: valid
  } cases[] = {
      {"1.0.0", ""},
      {"v0.0.0", ""},
      {"1.0.0-0", ""},
      {"1.0.0-0a", ""},
      {"1.0.0+01", ""},
      {"1.0.0-x-y.--.z+b-1.007", ""},
      {"18446744073709551615.18446744073709551615.18446744073709551615", ""},
      {"V1.0.0", "semver: \"V1.0.0\"" + invalid},
      {"vv1.0.0", "semver: \"vv1.0.0\"" + invalid},
      {"1.0", "semver: \"1.0\"" + invalid},
      {"1.0.0.0", "semver: \"1.0.0.0\"" + invalid},
      {"01.0.0", "semver: \"01.0.0\"" + invalid},
      {"1.00.0", "semver: \"1.00.0\"" + invalid},
      {"1.0.0-", "semver: \"1.0.0-\"" + invalid},
      {"1.0.0+", "semver: \"1.0.0+\"" + invalid},
      {"1.0.0-a..b", "semver: \"1.0.0-a..b\"" + invalid},
      {"1.0.0-a.", "semver: \"1.0.0-a.\"" + invalid},
      {"1.0.0+a..b", "semver: \"1.0.0+a..b\"" + invalid},
      {" 1.0.0", "semver: \" 1.0.0\"" + invalid},
      {"1.0.0 ", "semver: \"1.0.0 \"" + invalid},
      {"1.0.0\n", "semver: \"1.0.0\\n\"" + invalid},
      {std::string("1.0.0\0", 6), "semver: \"1.0.0\\x00\"" + invalid},
      {"1.0.0-\xc3\xa9", "semver: \"1.0.0-é\"" + invalid},
      {"1.0.0-\xd9\xa1", "semver: \"1.0.0-١\"" + invalid},  // an Arabic-Indic digit is no digit
      {"", "semver: \"\"" + invalid},
      {"1.0.0-01", "semver: \"1.0.0-01\"" + zero},
      {"1.0.0-rc.00", "semver: \"1.0.0-rc.00\"" + zero},
      {"18446744073709551616.0.0",
       "semver: \"18446744073709551616.0.0\"" + range + "parse \"18446744073709551616\": value out of range"},
      {"1.0.99999999999999999999", "semver: \"1.0.99999999999999999999\"" + range +
                                       "parse \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    auto got = Compare(c.text, c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      // EXPECT_TRUE does not stop the test, so the value is read only when there is one.
      if (got) {
        EXPECT_EQ(*got, 0) << c.text;
      }
      continue;
    }
    // Ends the test on an unexpected success, since the next lines read the error.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
    // Only the rows whose message carries the range text may match ErrRange. 18446744073709551616,
    // one above the largest 64-bit unsigned value, must match; a leading zero such as 1.0.0-01
    // must not.
    EXPECT_EQ(errors::Is(got.error(), ErrRange), c.message.find(range) != std::string::npos) << c.text;
  }
}

// With both texts invalid the first argument is the one reported: "first" against "second" names
// "first". A valid first argument must not hide a bad second one.
TEST(CompareTest, ErrorNamesTheFirstInvalidText) {
  struct Case {
    const char* a;
    const char* b;
    const char* named;
  } cases[] = {
      {"bad", "1.0.0", "\"bad\""},
      {"1.0.0", "bad", "\"bad\""},
      {"first", "second", "\"first\""},
  };
  for (const Case& c : cases) {
    auto got = Compare(c.a, c.b);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), std::string("semver: ") + c.named + " is not a valid SemVer 2.0 version");
  }
}

}  // namespace
}  // namespace semver
