/*
 * Checks the field readers against documents parsed by the real reader, so the results also depend
 * on how it stores numbers: unsigned without a minus sign, signed with one, and as a double for
 * fractions, exponents and integers too long for 64 bits. Integer rules are laid out as a table
 * run through both Int64 and Uint64. The other tests cover null and absent fields, key matching
 * and the refusal of unknown keys.
 */
#include "seam/strictjson/decode.h"

#include <gtest/gtest.h>

namespace strictjson = seam::strictjson;

namespace {

nlohmann::json Doc(std::string_view text) {
  auto doc = strictjson::Read(text);
  // This expectation does not stop the test, so a failed read yields a null value and the caller's
  // own expectations then run against that.
  EXPECT_TRUE(doc) << text;
  return doc ? doc->value : nlohmann::json();
}

TEST(Decode, IntegerFieldsTakeOnlyIntegerLiteralsInRange) {
  auto v = Doc(R"({"one":1,"neg":-5,"float":1.0,"exp":1e0,"max":9223372036854775807,)"
               R"("over":9223372036854775808,"umax":18446744073709551615,"huge":18446744073709551616,)"
               R"("text":"1","null":null,"bool":true})");
  // A row gives the outcome per reader: a value with a null error pointer, or nullopt with the
  // sentinel to be wrapped. "over" is 2^63, one past int64 but fine for uint64; "huge" is 2^64,
  // which the reader keeps as a double, hence ErrType rather than ErrRange.
  struct Case {
    const char* key;
    std::optional<std::int64_t> i64;  // nullopt: refused
    const errors::Error* i64_error;
    std::optional<std::uint64_t> u64;
    const errors::Error* u64_error;
  } cases[] = {
      {"one", 1, nullptr, 1u, nullptr},
      {"neg", -5, nullptr, std::nullopt, &strictjson::ErrRange},
      {"float", std::nullopt, &strictjson::ErrType, std::nullopt, &strictjson::ErrType},
      {"exp", std::nullopt, &strictjson::ErrType, std::nullopt, &strictjson::ErrType},
      {"max", INT64_MAX, nullptr, 9223372036854775807u, nullptr},
      {"over", std::nullopt, &strictjson::ErrRange, 9223372036854775808u, nullptr},
      {"umax", std::nullopt, &strictjson::ErrRange, 18446744073709551615u, nullptr},
      {"huge", std::nullopt, &strictjson::ErrType, std::nullopt, &strictjson::ErrType},
      {"text", std::nullopt, &strictjson::ErrType, std::nullopt, &strictjson::ErrType},
      {"null", 0, nullptr, 0u, nullptr},
      {"absent", 0, nullptr, 0u, nullptr},
      {"bool", std::nullopt, &strictjson::ErrType, std::nullopt, &strictjson::ErrType},
  };
  for (const auto& c : cases) {
    auto i = strictjson::Int64(v, c.key);
    // ASSERT is needed before the result or its error is dereferenced; going on after a mismatch
    // would read the side that is not there.
    if (c.i64) {
      ASSERT_TRUE(i) << c.key << ": " << i.error().Message();
      EXPECT_EQ(*i, *c.i64) << c.key;
    } else {
      ASSERT_FALSE(i) << c.key;
      EXPECT_TRUE(errors::Is(i.error(), *c.i64_error)) << c.key << ": " << i.error().Message();
      EXPECT_EQ(errors::As<strictjson::FieldError>(i.error())->field, c.key);
    }
    auto u = strictjson::Uint64(v, c.key);
    if (c.u64) {
      ASSERT_TRUE(u) << c.key;
      EXPECT_EQ(*u, *c.u64) << c.key;
    } else {
      ASSERT_FALSE(u) << c.key;
      EXPECT_TRUE(errors::Is(u.error(), *c.u64_error)) << c.key << ": " << u.error().Message();
    }
  }
}

TEST(Decode, TextAndBoolFields) {
  auto v = Doc(R"({"s":"x","n":1,"z":null,"b":true,"bs":"true"})");
  EXPECT_EQ(*strictjson::String(v, "s"), "x");
  EXPECT_EQ(*strictjson::String(v, "z"), "");
  EXPECT_EQ(*strictjson::String(v, "absent"), "");
  auto wrong = strictjson::String(v, "n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(errors::As<strictjson::FieldError>(wrong.error())->got, "integer");
  EXPECT_TRUE(*strictjson::Bool(v, "b"));
  EXPECT_FALSE(*strictjson::Bool(v, "z"));
  EXPECT_TRUE(errors::Is(strictjson::Bool(v, "bs").error(), strictjson::ErrType));
  // Null passes the container checks just as it passes the field readers.
  EXPECT_TRUE(strictjson::ExpectObject(v["z"], "z"));
  EXPECT_TRUE(errors::Is(strictjson::ExpectArray(v["s"], "s").error(), strictjson::ErrType));
}

TEST(Decode, MemberMatchesExactlyOrFoldingCase) {
  auto v = Doc(R"({"Channel":"a","channel":"b","GENERATION":3})");
  EXPECT_EQ(*strictjson::String(v, "channel"), "b");
  EXPECT_EQ(*strictjson::String(v, "channel", strictjson::Match::kFoldCase), "b");  // exact preferred
  // Without folding, "GENERATION" is simply another key, so the field counts as absent and gives 0
  // instead of an error.
  EXPECT_EQ(*strictjson::Int64(v, "generation"), 0);
  EXPECT_EQ(*strictjson::Int64(v, "generation", strictjson::Match::kFoldCase), 3);
  EXPECT_EQ(strictjson::Member(nlohmann::json(1), "x"), nullptr);
}

TEST(Decode, OnlyKeysRefusesTheFirstStranger) {
  auto v = Doc(R"({"id":"a","kind":"managed","label":"x"})");
  // "capability" is allowed but absent, which is accepted: the list limits keys and does not
  // require them.
  EXPECT_TRUE(strictjson::OnlyKeys(v, {"id", "kind", "label", "capability"}));
  auto refused = strictjson::OnlyKeys(v, {"id", "label"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), strictjson::ErrUnknownKey));
  EXPECT_EQ(errors::As<strictjson::ReadError>(refused.error())->key, "kind");

  // ordered_json iterates in document order, so "z" is met first; a plain json would sort the keys
  // and report "a".
  auto ordered = strictjson::ReadOrdered(R"({"z":1,"a":2})");
  auto first = strictjson::OnlyKeys(ordered->value, {});
  EXPECT_EQ(errors::As<strictjson::ReadError>(first.error())->key, "z");
}

}  // namespace
