/*
 * Checks that errors are matched by node and not by text, that causes and typed values are found
 * through nested wraps and joins, and that Sprintf and TRY give the results callers rely on. The
 * tests share the sentinels but do not depend on each other's order.
 */
#include "seam/errors/errors.h"

#include <gtest/gtest.h>

namespace {

const errors::Error ErrSentinel = errors::New("pkg: sentinel");
const errors::Error ErrOther = errors::New("pkg: other");

struct BusyDetail {
  std::string holder;
};

TEST(Errors, IdentityIsTheNodeNotTheText) {
  // Same text, different node: matching by message would accept it.
  errors::Error twin = errors::New("pkg: sentinel");
  EXPECT_EQ(twin.Message(), ErrSentinel.Message());
  EXPECT_FALSE(errors::Is(twin, ErrSentinel));
  EXPECT_TRUE(errors::Is(ErrSentinel, ErrSentinel));
}

TEST(Errors, WrapKeepsTheChainPlainTextDoesNot) {
  struct Case {
    const char* name;
    errors::Error err;
    const char* message;
    bool is_sentinel;
  };
  // The message is the same for %w, %v and %s; only is_sentinel tells a kept cause from copied
  // text.
  const Case cases[] = {
      {"w wraps", errors::Errorf("outer: %w", ErrSentinel), "outer: pkg: sentinel", true},
      {"v copies text", errors::Errorf("outer: %v", ErrSentinel), "outer: pkg: sentinel", false},
      {"s copies text", errors::Errorf("outer: %s", ErrSentinel), "outer: pkg: sentinel", false},
      {"two levels", errors::Errorf("a: %w", errors::Errorf("b: %w", ErrSentinel)),
       "a: b: pkg: sentinel", true},
      {"two w", errors::Errorf("%w: %w", ErrOther, ErrSentinel), "pkg: other: pkg: sentinel", true},
      {"join", errors::Join(ErrOther, errors::Errorf("x: %w", ErrSentinel)),
       "pkg: other\nx: pkg: sentinel", true},
      {"w of join", errors::Errorf("top: %w", errors::Join(ErrOther, ErrSentinel)),
       "top: pkg: other\npkg: sentinel", true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, since all rows share the expectations below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_EQ(errors::Is(c.err, ErrSentinel), c.is_sentinel);
  }
}

TEST(Errors, JoinSkipsEmptyAndGivesNothingForNothing) {
  EXPECT_FALSE(errors::Join({std::nullopt, std::nullopt}).has_value());
  // One survivor still yields a join node around it, not the survivor itself.
  auto one = errors::Join({std::nullopt, ErrSentinel});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Message(), "pkg: sentinel");
  EXPECT_TRUE(one->IsJoin());
}

TEST(Errors, AsFindsTypedErrorThroughWrapsAndJoins) {
  errors::Error busy = errors::Typed(BusyDetail{"onboarding"}, "busy: onboarding", {ErrSentinel});
  // The first branch of the join has no payload, so As must go on to the second.
  errors::Error wrapped = errors::Errorf("outer: %w", errors::Join(ErrOther, busy));
  const BusyDetail* detail = errors::As<BusyDetail>(wrapped);
  // ASSERT ends the test on null, before detail is dereferenced.
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->holder, "onboarding");
  EXPECT_TRUE(errors::Is(wrapped, ErrSentinel));
  EXPECT_EQ(errors::As<BusyDetail>(errors::Errorf("x: %v", busy)), nullptr);
}

TEST(Errors, SprintfVerbs) {
  struct Case {
    std::string got;
    const char* want;
  };
  // Covers escapes, an invalid byte, a sign counted in the width, and the markers for a missing
  // and an extra argument.
  const Case cases[] = {
      {errors::Sprintf("%q", "a\"b\\c\n\t"), R"("a\"b\\c\n\t")"},
      {errors::Sprintf("%q", std::string("\x01\x7f", 2)), R"("\x01\x7f")"},
      {errors::Sprintf("%q", "caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {errors::Sprintf("%q", std::string("\xff", 1)), R"("\xff")"},
      {errors::Sprintf("%d|%v|%s", -12, 7u, "x"), "-12|7|x"},
      {errors::Sprintf("%02d:%03d", 5, -4), "05:-04"},
      {errors::Sprintf("%x %X", 255, 255), "ff FF"},
      {errors::Sprintf("100%%"), "100%"},
      {errors::Sprintf("%v %v", true, 1.5), "true 1.5"},
      {errors::Sprintf("%d"), "%!d(MISSING)"},
      {errors::Sprintf("a", 1), "a%!(EXTRA 1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

errors::Result<int> Half(int v) {
  if (v % 2 != 0) return errors::Errorf("half: %d is odd: %w", v, ErrSentinel);
  return v / 2;
}

errors::Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}

TEST(Errors, TryReturnsTheFailureAndYieldsTheValue) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // 6 halves to 3, so the second TRY in Quarter is the one that fails and its message names 3.
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "half: 3 is odd: pkg: sentinel");
  EXPECT_TRUE(errors::Is(r.error(), ErrSentinel));
}

}  // namespace
