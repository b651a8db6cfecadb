/*
 * Checks how contract::Negotiate settles a version between a hub and an app, and pins the exit
 * codes and the version constant. Both negotiation tests walk a table: each row makes one call and
 * is compared with the agreed version or with the exact error text. A failed ASSERT ends its whole
 * test, so the rows after it do not run.
 */
#include <gtest/gtest.h>

#include "seam/contract/contract.h"

namespace {

// In each row exactly one of want and error is set. The first test uses want to choose its branch,
// so a failure row must leave it null.
struct NegotiateCase {
  const char* hub;
  const char* app;
  const char* want;   // the negotiated version, or nullptr on failure
  const char* error;  // the exact message on failure
};

TEST(Negotiate, AgreesOnTheCommonMajorAndSmallerMinor) {
  // The result is written from parsed numbers, not copied: hub 1.1 with app 1.7 gives minor min(1,
  // 7) = 1, and "01.1" comes back as "1.1". Only the first dot splits, so "1.1.0" fails on a minor
  // of "1.0".
  const NegotiateCase cases[] = {
      {"1.1", "1.1", "1.1", nullptr},
      {"1.1", "1.0", "1.0", nullptr},
      {"1.1", "1.7", "1.1", nullptr},
      {"1.1", "01.1", "1.1", nullptr},
      {"1.1", "1.00", "1.0", nullptr},
      {"1.1", "+1.+7", "1.1", nullptr},
      {"1.1", "0001.0009", "1.1", nullptr},
      {"1.5", "1.3", "1.3", nullptr},
      {"2.0", "2.9", "2.0", nullptr},
      {"1.1", "2.0", nullptr, "contract major mismatch: hub 1 != bundle 2"},
      {"1.1", "3.0", nullptr, "contract major mismatch: hub 1 != bundle 3"},
      {"1.1", "0.9", nullptr, "contract major mismatch: hub 1 != bundle 0"},
      {"1.1", "1", nullptr, R"(bad contract version "1")"},
      {"1.1", "", nullptr, R"(bad contract version "")"},
      {"1", "1.1", nullptr, R"(bad contract version "1")"},
      {"1.1", "1.", nullptr, R"(parse "": invalid syntax)"},
      {"1.1", ".1", nullptr, R"(parse "": invalid syntax)"},
      {"1.1", "1.1.0", nullptr, R"(parse "1.0": invalid syntax)"},
      {"1.1", "1.x", nullptr, R"(parse "x": invalid syntax)"},
      {"1.1", "1.+", nullptr, R"(parse "+": invalid syntax)"},
      {"1.1", "1.++1", nullptr, R"(parse "++1": invalid syntax)"},
      {"1.1", " 1.1", nullptr, R"(parse " 1": invalid syntax)"},
      {"1.1", "1.1 ", nullptr, R"(parse "1 ": invalid syntax)"},
      {"1.1", "1.99999999999999999999", nullptr, R"(parse "99999999999999999999": value out of range)"},
      {"x.1", "1.x", nullptr, R"(parse "x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto got = contract::Negotiate(c.hub, c.app);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << c.hub << " / " << c.app << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.hub << " / " << c.app;
    } else {
      // The streamed text is evaluated only when the assertion fails, so *got is read only when it
      // holds a value.
      ASSERT_FALSE(got) << c.hub << " / " << c.app << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.error) << c.hub << " / " << c.app;
    }
  }
}

// A minus sign would let an app claim a contract older than any that
// exists and still pass as compatible.
TEST(Negotiate, RefusesNegativeParts) {
  // The sign itself is refused, not just a value below zero: "1.-0" fails too. The message quotes
  // the whole version, unlike the parse errors above, which quote one part.
  const NegotiateCase cases[] = {
      {"1.1", "1.-5", nullptr, R"(bad contract version "1.-5")"},
      {"1.1", "1.-0", nullptr, R"(bad contract version "1.-0")"},
      {"1.1", "-1.1", nullptr, R"(bad contract version "-1.1")"},
      {"-1.1", "-1.1", nullptr, R"(bad contract version "-1.1")"},
      {"1.-1", "1.1", nullptr, R"(bad contract version "1.-1")"},
  };
  for (const auto& c : cases) {
    auto got = contract::Negotiate(c.hub, c.app);
    ASSERT_FALSE(got) << c.hub << " / " << c.app << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.error) << c.hub << " / " << c.app;
  }
}

// The numbers are spelled out so that changing a constant fails here.
TEST(ExitCodes, AreTheContractsNumbers) {
  EXPECT_EQ(contract::ExitOK, 0);
  EXPECT_EQ(contract::ExitContractMismatch, 10);
  EXPECT_EQ(contract::ExitNotInstalled, 11);
  EXPECT_EQ(contract::ExitBusy, 13);
  EXPECT_EQ(contract::ExitUsage, 64);
  EXPECT_EQ(contract::kVersion, "1.1");
}

}  // namespace
