/*
 * Checks what the strict JSON reader refuses, accepts and reports, by feeding it short texts under
 * one policy at a time. Table-driven tests pass each row through strictjson::Read and examine a
 * refusal in two ways: by its sentinel with errors::Is, and by the ReadError that Detail pulls out
 * of it. Expected offsets, pointers and keys are exact, so a change in where the reader notices a
 * fault shows up here. The tests share no state and can run in any order. A seeded random
 * comparison with nlohmann's parser reaches texts that the tables do not list.
 */
#include "seam/strictjson/strictjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace strictjson = seam::strictjson;

namespace {

// Wraps inner in depth arrays, so Nested(3, "1") is [[[1]]] and the number has three enclosing
// arrays. With an empty inner the deepest value is the last array itself, which has one fewer:
// this is why a limit of 64 takes Nested(64, "") but not Nested(64, "1"). depth must not be
// negative, since it becomes an unsigned string length.
std::string Nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Gives the ReadError carried by e. Where a test is not sure that the failure carries one, it
// asserts that the pointer is not null before reading through it.
const strictjson::ReadError* Detail(const errors::Error& e) { return errors::As<strictjson::ReadError>(e); }

// One text and the kind of its refusal. The name labels failures, because some texts hold bytes
// that do not print.
struct RefusalCase {
  const char* name;
  std::string text;
  strictjson::Kind kind;
};

// Runs under the default policy, where Read and Check must refuse the same text for the same kind
// of fault.
TEST(Read, RefusesWhatNoRecordMayHold) {
  // The kind depends on where reading stands when the fault appears: "{}}" is trailing content
  // because the value ended at offset 2, while "[1,2" is a syntax error inside the value. A number
  // out of range has no kind of its own and counts as kSyntax. The last row needs 65 brackets, as
  // its innermost array must have 64 around it.
  const RefusalCase cases[] = {
      {"empty text", "", strictjson::Kind::kSyntax},
      {"white space only", " \n", strictjson::Kind::kSyntax},
      {"missing value", "{\"a\":}", strictjson::Kind::kSyntax},
      {"trailing comma in object", "{\"a\":1,}", strictjson::Kind::kSyntax},
      {"trailing comma in array", "[1,]", strictjson::Kind::kSyntax},
      {"single quotes", "{'a':1}", strictjson::Kind::kSyntax},
      {"unquoted key", "{a:1}", strictjson::Kind::kSyntax},
      {"leading zero", "01", strictjson::Kind::kSyntax},
      {"bare minus", "-", strictjson::Kind::kSyntax},
      {"fraction without digits", "1.", strictjson::Kind::kSyntax},
      {"exponent without digits", "1e+", strictjson::Kind::kSyntax},
      {"plus sign", "+1", strictjson::Kind::kSyntax},
      {"NaN", "NaN", strictjson::Kind::kSyntax},
      {"number beyond double", "1e400", strictjson::Kind::kSyntax},
      {"raw tab in string", "\"a\tb\"", strictjson::Kind::kSyntax},
      {"raw line feed in string", "\"a\nb\"", strictjson::Kind::kSyntax},
      {"unknown escape", "\"\\x41\"", strictjson::Kind::kSyntax},
      {"short unicode escape", "\"\\u12\"", strictjson::Kind::kSyntax},
      {"unterminated string", "\"abc", strictjson::Kind::kSyntax},
      {"unclosed object", "{\"a\":1", strictjson::Kind::kSyntax},
      {"unclosed array", "[1,2", strictjson::Kind::kSyntax},
      {"byte-order mark", "\xEF\xBB\xBF{}", strictjson::Kind::kSyntax},
      {"truncated literal", "tru", strictjson::Kind::kSyntax},
      {"invalid byte", "\"\xFF\"", strictjson::Kind::kInvalidUTF8},
      {"overlong slash", "\"\xC0\xAF\"", strictjson::Kind::kInvalidUTF8},
      {"encoded surrogate", "\"\xED\xA0\x80\"", strictjson::Kind::kInvalidUTF8},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", strictjson::Kind::kInvalidUTF8},
      {"truncated sequence", "\"\xE2\x82\"", strictjson::Kind::kInvalidUTF8},
      {"invalid byte in key", "{\"\xFF\":1}", strictjson::Kind::kInvalidUTF8},
      {"lone high surrogate escape", "\"\\ud800\"", strictjson::Kind::kInvalidUTF8},
      {"lone low surrogate escape", "\"\\udc00\"", strictjson::Kind::kInvalidUTF8},
      {"high surrogate then letter", "\"\\ud800\\u0041\"", strictjson::Kind::kInvalidUTF8},
      {"duplicate at top", "{\"a\":1,\"a\":2}", strictjson::Kind::kDuplicateKey},
      {"duplicate deep in array", "[{\"x\":[{\"k\":1,\"k\":1}]}]", strictjson::Kind::kDuplicateKey},
      {"duplicate through escape", "{\"a\":1,\"\\u0061\":2}", strictjson::Kind::kDuplicateKey},
      {"second value", "{} {}", strictjson::Kind::kTrailing},
      {"second scalar", "1 2", strictjson::Kind::kTrailing},
      {"stray brace", "{}}", strictjson::Kind::kTrailing},
      {"garbage after value", "{} x", strictjson::Kind::kTrailing},
      {"number inside 64 arrays", Nested(64, "1"), strictjson::Kind::kDepth},
      {"empty array inside 64 arrays", Nested(65, ""), strictjson::Kind::kDepth},
  };
  for (const auto& c : cases) {
    auto doc = strictjson::Read(c.text);
    // An ASSERT leaves the whole test at the first bad row, which keeps the error() calls below
    // from running on a success. An EXPECT lets the remaining rows run.
    ASSERT_FALSE(doc) << c.name;
    const auto* detail = Detail(doc.error());
    ASSERT_NE(detail, nullptr) << c.name;
    EXPECT_EQ(detail->kind, c.kind) << c.name << ": " << doc.error().Message();
    // Check builds no value, so this guards against its rules drifting from those of Read.
    auto checked = strictjson::Check(c.text);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(Detail(checked.error())->kind, c.kind) << c.name;
  }
}

// Callers branch on sentinels, so what each error wraps matters: invalid UTF-8 also counts as a
// syntax error, a duplicate key does not.
TEST(Read, SentinelsFollowTheKind) {
  auto utf8 = strictjson::Read("\"\xFF\"");
  EXPECT_TRUE(errors::Is(utf8.error(), strictjson::ErrInvalidUTF8));
  EXPECT_TRUE(errors::Is(utf8.error(), strictjson::ErrSyntax));

  auto dup = strictjson::Read("{\"k\":{\"key\":1,\"key\":2}}");
  EXPECT_TRUE(errors::Is(dup.error(), strictjson::ErrDuplicateKey));
  EXPECT_EQ(Detail(dup.error())->key, "key");
  // The pointer names the object holding the repeated key, not the member, which would be
  // "/k/key".
  EXPECT_EQ(Detail(dup.error())->pointer, "/k");
  EXPECT_FALSE(errors::Is(dup.error(), strictjson::ErrSyntax));

  auto depth = strictjson::Read(Nested(64, "1"));
  EXPECT_TRUE(errors::Is(depth.error(), strictjson::ErrDepth));
  EXPECT_EQ(Detail(depth.error())->max_depth, 64);
}

// Looks at just the first token after the value. "{} [" therefore counts as a token although its
// array is not closed, while "{} \"open" does not, because the string itself is incomplete.
TEST(Read, TrailingTokenIsTellableFromTrailingGarbage) {
  struct Case {
    const char* text;
    bool token;
  } cases[] = {
      {"{} {}", true},     {"{} [", true},       {"{} \"x\"", true}, {"{} 12", true},
      {"{} null", true},   {"{}}", false},       {"{} ,", false},    {"{} x", false},
      {"{} \"\xFF\"", false}, {"{} \"open", false},
  };
  for (const auto& c : cases) {
    auto doc = strictjson::Read(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_TRUE(errors::Is(doc.error(), strictjson::ErrTrailing)) << c.text;
    EXPECT_EQ(Detail(doc.error())->trailing_token, c.token) << c.text;
    EXPECT_EQ(errors::Is(doc.error(), strictjson::ErrSyntax), !c.token) << c.text;
    // The search starts at 2 to step over "{}". It gives 3 for "{} x" and 2 for "{}}", so the
    // offset is that of the first byte that is not a space.
    EXPECT_EQ(Detail(doc.error())->offset, std::string(c.text).find_first_not_of(" ", 2)) << c.text;
  }
}

// The flag is set when the text at the key's place starts a real JSON value, such as -1, [ or
// null. A single quote or a bare letter starts none, and in "{" or after a trailing comma there is
// no key at all, so those rows expect false.
TEST(Read, AValueWhereAKeyMustStandIsTellableFromAMalformedKey) {
  struct Case {
    const char* text;
    bool non_string;
  } cases[] = {
      {"{1: 2}", true},          {"{\"a\": 1, -1: 2}", true}, {"{[]: 0}", true},  {"{{}: 0}", true},
      {"{true: 0}", true},        {"{null: 0}", true},          {"{'a': 0}", false}, {"{a: 0}", false},
      {"{\"a\": 1,}", false},     {"{", false},                 {"[{\"x\": {7: 1}}]", true},
  };
  for (const auto& c : cases) {
    auto doc = strictjson::Read(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_TRUE(errors::Is(doc.error(), strictjson::ErrSyntax)) << c.text;
    EXPECT_EQ(Detail(doc.error())->non_string_key, c.non_string) << c.text;
  }
}

// Left to the caller, what follows the value is judged by CheckTrailing
// from the document's end, with the error a refusing read would give.
TEST(Read, TrailingLeftToTheCaller) {
  // With kLeave the read succeeds whatever follows the value, and the caller has to pass doc->end
  // on to CheckTrailing.
  strictjson::Policy leave;
  leave.trailing = strictjson::Trailing::kLeave;
  struct Case {
    const char* text;
    std::size_t end;
    bool trailing;
  } cases[] = {
      {"{}", 2, false}, {"{} \n", 4, false}, {"{} {}", 3, true}, {"[1] x", 4, true}, {"\"a\"\"b\"", 3, true},
  };
  for (const auto& c : cases) {
    auto doc = strictjson::Read(c.text, leave);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().Message();
    // The end lies past the white space after the value: 3 for "{} {}", where the second value
    // starts, and 4 for "{} \n", the length of the text.
    EXPECT_EQ(doc->end, c.end) << c.text;
    auto rest = strictjson::CheckTrailing(c.text, doc->end);
    EXPECT_EQ(!rest, c.trailing) << c.text;
    auto refused = strictjson::Read(c.text);
    if (c.trailing) {
      ASSERT_FALSE(refused);
      // Equal messages show that a caller who defers the check can report the same fault as one
      // who does not.
      EXPECT_EQ(rest.error().Message(), refused.error().Message()) << c.text;
      EXPECT_TRUE(errors::Is(rest.error(), strictjson::ErrTrailing));
    }
  }
  // A syntax error inside the value is still the reader's.
  EXPECT_TRUE(errors::Is(strictjson::Read("{\"a\":} {}", leave).error(), strictjson::ErrSyntax));
}

// Replacing reads each invalid byte and each unpaired surrogate escape as
// U+FFFD, keys included; everything valid stays as it is.
TEST(Read, InvalidUTF8Replaced) {
  strictjson::Policy replace;
  replace.invalid_utf8 = strictjson::InvalidUTF8::kReplace;
  // The three bytes of U+FFFD in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // Replacement goes byte by byte, so the cut-off sequence E2 82 gives two U+FFFD, not one. After
  // a lone high surrogate the next escape is still read for itself, which keeps the "A". The first
  // text is split after \xFF because b is a hex digit and would otherwise become part of the
  // escape.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"invalid byte", "\"a\xFF" "b\"", "a" + r + "b"},
      {"truncated sequence", "\"\xE2\x82\"", r + r},
      {"overlong slash", "\"\xC0\xAF\"", r + r},
      {"lone high surrogate escape", "\"\\ud800\"", r},
      {"lone low surrogate escape", "\"\\udc00x\"", r + "x"},
      {"high surrogate then letter", "\"\\ud800\\u0041\"", r + "A"},
      {"valid pair", "\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"valid text", "\"\xC3\xA9\"", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = strictjson::Read(c.text, replace);
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(doc->value.get<std::string>(), c.want);
  }
  auto key = strictjson::Read("{\"\xFF\":1}", replace);
  ASSERT_TRUE(key) << key.error().Message();
  // Keys pass through the same replacement as values, so the member is found under the replaced
  // name.
  EXPECT_TRUE(key->value.contains(r));
  // Two keys that differ only in their invalid bytes are one key once read.
  auto dup = strictjson::Read("{\"\xFF\":1,\"\xFE\":2}", replace);
  EXPECT_TRUE(errors::Is(dup.error(), strictjson::ErrDuplicateKey));
}

TEST(Read, AcceptsWhiteSpaceAroundTheValue) {
  // Covers white space between tokens as well as around the value, including an object with
  // nothing but a space in it.
  for (const char* text : {"{}", " {} ", "\r\n\t{ }\r\n", "[ 1 , 2 ]\n"}) {
    EXPECT_TRUE(strictjson::Read(text)) << text;
  }
}

TEST(Read, DepthLimitCountsEnclosingContainers) {
  EXPECT_TRUE(strictjson::Read(Nested(64, "")));  // innermost empty array at depth 63
  EXPECT_TRUE(strictjson::Read(Nested(63, "1")));
  strictjson::Policy shallow;
  // With a limit of 2 the array in {"a":[]} has depth 1 and passes. The 1 in {"a":[1]} has depth 2
  // and is refused, as is the null two objects down: scalars count like containers.
  shallow.max_depth = 2;
  EXPECT_TRUE(strictjson::Read("{\"a\":[]}", shallow));
  EXPECT_FALSE(strictjson::Read("{\"a\":[1]}", shallow));
  EXPECT_FALSE(strictjson::Read("{\"a\":{\"b\":null}}", shallow));
}

TEST(Read, HugeNestingIsRefusedWithoutRecursion) {
  // About a million opening brackets and no closing one. ErrDepth instead of ErrSyntax shows that
  // the reader stops at the limit and does not run on to the missing end.
  const std::string arrays(1 << 20, '[');
  auto doc = strictjson::Read(arrays);
  ASSERT_FALSE(doc);
  EXPECT_TRUE(errors::Is(doc.error(), strictjson::ErrDepth));

  // The same for objects, whose nesting goes through keys: five bytes a level give some 210,000
  // levels.
  std::string objects;
  while (objects.size() < (1u << 20)) objects += "{\"a\":";
  EXPECT_TRUE(errors::Is(strictjson::Read(objects).error(), strictjson::ErrDepth));

  // The largest allowed limit with a document that uses all of it.
  strictjson::Policy deep;
  deep.max_depth = 1000;
  // The innermost of 1000 arrays has 999 around it, just inside the limit; one more array reaches
  // 1000 and is refused.
  EXPECT_TRUE(strictjson::Read(Nested(1000, ""), deep));
  EXPECT_FALSE(strictjson::Read(Nested(1001, ""), deep));
}

TEST(Read, RefusesAnUnusablePolicy) {
  // Values just outside both ends of the allowed range 1 to 1000, and a negative one. The text "1"
  // is valid, so the refusal can come from the policy alone.
  for (int depth : {0, -1, 1001}) {
    strictjson::Policy policy;
    policy.max_depth = depth;
    EXPECT_TRUE(errors::Is(strictjson::Read("1", policy).error(), strictjson::ErrPolicy)) << depth;
    EXPECT_TRUE(errors::Is(strictjson::Check("1", policy).error(), strictjson::ErrPolicy)) << depth;
  }
}

TEST(Read, DuplicatesMayKeepTheLastValue) {
  strictjson::Policy policy;
  policy.duplicates = strictjson::Duplicates::kLastWins;
  // The repeats stand at two levels, and the later "c" changes from a number to an object, so the
  // new value must replace the old one and not merge with it.
  auto doc = strictjson::Read("{\"a\":1,\"b\":[{\"c\":1,\"c\":{\"d\":2}}],\"a\":3}", policy);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->value, nlohmann::json::parse(R"({"a":3,"b":[{"c":{"d":2}}]})"));

  auto ordered = strictjson::ReadOrdered("{\"z\":1,\"a\":2,\"z\":3}", policy);
  ASSERT_TRUE(ordered);
  // A repeated key keeps the place of its first appearance and takes the last value: z stays ahead
  // of a but reads 3. Comparing the dumped text makes the order count.
  EXPECT_EQ(ordered->value.dump(), R"({"z":3,"a":2})");
}

// The kind filter sees every value with its pointer, also one that a later
// repeated key replaces, and containers as well as scalars.
TEST(Read, AValueOfAKindNotAllowedIsRefusedWhereverItStands) {
  strictjson::Policy policy;
  // Repeats must be allowed here, or the rows with two names would fail as duplicates before
  // showing what the kind filter does.
  policy.duplicates = strictjson::Duplicates::kLastWins;
  // Compares the full pointer, so the number at "/x/name" passes while one at "/name" does not.
  policy.allow_kind = [](std::string_view pointer, strictjson::ValueKind kind) {
    return pointer != "/name" || kind == strictjson::ValueKind::kString;
  };
  struct Case {
    const char* text;
    const char* pointer;  // nullptr: read
    // The offset of the value's first byte, not of its key. In {"name":2,...} the brace, the
    // quoted key and the colon take bytes 0 to 7, so the value is at 8.
    std::size_t offset = 0;
  };
  const Case cases[] = {
      {R"({"name":"a","other":1})", nullptr},
      {R"({"x":{"name":1},"name":"a"})", nullptr},
      {R"({"name":2,"name":"a"})", "/name", 8},
      {R"({"name":"a","name":true})", "/name", 19},
      {R"({"name":null})", "/name", 8},
      {R"({"name":[]})", "/name", 8},
      {R"({"name":{"k":"v"},"name":"a"})", "/name", 8},
  };
  for (const Case& c : cases) {
    auto doc = strictjson::Read(c.text, policy);
    if (c.pointer == nullptr) {
      EXPECT_TRUE(doc) << c.text << ": " << doc.error().Message();
      continue;
    }
    ASSERT_FALSE(doc) << c.text;
    EXPECT_TRUE(errors::Is(doc.error(), strictjson::ErrWrongType)) << doc.error().Message();
    ASSERT_NE(Detail(doc.error()), nullptr);
    EXPECT_EQ(Detail(doc.error())->kind, strictjson::Kind::kWrongType) << c.text;
    EXPECT_EQ(Detail(doc.error())->pointer, c.pointer) << c.text;
    EXPECT_EQ(Detail(doc.error())->offset, c.offset) << c.text;
  }
}

TEST(Read, FoldedKeysDifferingInCaseAreOneKey) {
  strictjson::Policy fold;
  fold.keys = strictjson::KeyCase::kFoldASCII;
  fold.duplicates = strictjson::Duplicates::kLastWins;
  // "App" and "aPP" both become "app", and the last value wins. The nested "X" folds too, so
  // folding is not limited to the top level.
  auto doc = strictjson::Read(R"({"App":"a","aPP":"b","Other":{"X":1},"\u00c9":2,"\u00e9":3})", fold);
  ASSERT_TRUE(doc) << doc.error().Message();
  // Only ASCII letters fold; U+00C9 and U+00E9 stay two keys.
  EXPECT_EQ(doc->value, nlohmann::json::parse(R"({"app":"b","other":{"x":1},"\u00c9":2,"\u00e9":3})"));

  fold.duplicates = strictjson::Duplicates::kRefuse;
  auto refused = strictjson::Read(R"({"app":1,"APP":2})", fold);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), strictjson::ErrDuplicateKey));
  // The error names the folded key, although the text spells the repeat "APP".
  EXPECT_EQ(Detail(refused.error())->key, "app");

  auto exact = strictjson::Read(R"({"app":1,"APP":2})");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->value, nlohmann::json::parse(R"({"app":1,"APP":2})"));
}

// A number text and the double expected when out-of-range values saturate.
struct SaturateCase {
  const char* text;
  double want;
  bool in_range;  // read the same under the default policy
};

TEST(Read, HugeNumbersMaySaturate) {
  strictjson::Policy saturate;
  saturate.huge_numbers = strictjson::HugeNumbers::kSaturate;
  const double inf = std::numeric_limits<double>::infinity();
  // The exponent alone does not decide the range. 0.5e310 is 5e309 and too large, and
  // 0.0000001e-320 is 1e-327 and too small, although 1e-320 can still be held as a subnormal. Some
  // exponents have twenty digits or more and would overflow an integer. The last row is 2^64, too
  // big for an unsigned 64-bit integer but well within a double.
  const SaturateCase cases[] = {
      {"1e400", inf, false},
      {"-1e400", -inf, false},
      {"1E+309", inf, false},
      {"0.5e310", inf, false},
      {"1e-400", 0.0, false},
      {"-1e-400", -0.0, false},
      {"123.456e-99999999999999999999", 0.0, false},
      {"0.0000001e-320", 0.0, false},
      {"12e99999999999999999999", inf, false},
      {"1.5", 1.5, true},
      {"18446744073709551616", 18446744073709551616.0, true},
  };
  for (const auto& c : cases) {
    auto doc = strictjson::Read(c.text, saturate);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().Message();
    ASSERT_TRUE(doc->value.is_number_float()) << c.text;
    EXPECT_EQ(doc->value.get<double>(), c.want) << c.text;
    // Needed besides the comparison above because -0.0 equals 0.0: a lost sign on "-1e-400" would
    // otherwise pass.
    EXPECT_EQ(std::signbit(doc->value.get<double>()), std::signbit(c.want)) << c.text;
    auto plain = strictjson::Read(c.text);
    // The default policy refuses numbers that are too small as well as those that are too large.
    EXPECT_EQ(plain.has_value(), c.in_range) << c.text;
    if (!plain) {
      EXPECT_TRUE(errors::Is(plain.error(), strictjson::ErrSyntax)) << c.text;
    }
  }
}

// Seen keys belong to a single object. If they were kept for the whole document, or carried over
// to the next array element, the second "app" would be refused.
TEST(Read, SameKeyInDifferentObjectsIsNoDuplicate) {
  auto doc = strictjson::Read(R"({"p":[{"app":"a"},{"app":"b"}],"q":{"app":"c"}})");
  ASSERT_TRUE(doc) << doc.error().Message();
}

TEST(Read, BuildsValuesWithTheirTypes) {
  // A fraction or an exponent makes a number a float even when it is whole, as in 1.0 and 1e0.
  // Otherwise the size decides: 2^64-1 is still unsigned, and 2^64 falls back to a float.
  auto doc = strictjson::Read(
      R"({"u":1,"n":-1,"f":1.0,"e":1e0,"big":18446744073709551615,"huge":18446744073709551616,)"
      R"("min":-9223372036854775808,"s":"\u00e9\ud83d\ude00\/","t":true,"x":null})");
  ASSERT_TRUE(doc) << doc.error().Message();
  const auto& v = doc->value;
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_TRUE(v["n"].is_number_integer());
  // nlohmann's is_number_integer is also true for unsigned values, so this line is what shows that
  // -1 is stored as signed.
  EXPECT_FALSE(v["n"].is_number_unsigned());
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["big"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(v["huge"].is_number_float());
  EXPECT_EQ(v["min"].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(v["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_TRUE(v["t"].get<bool>());
  EXPECT_TRUE(v["x"].is_null());
}

TEST(Read, OrderedDocumentKeepsDocumentOrder) {
  auto doc = strictjson::ReadOrdered(R"({"z":1,"a":{"y":2,"b":3},"m":[]})");
  ASSERT_TRUE(doc);
  // A plain nlohmann::json would sort these keys as a, m, z.
  EXPECT_EQ(doc->value.dump(), R"({"z":1,"a":{"y":2,"b":3},"m":[]})");
}

TEST(Read, UnknownKeysByAllowedSets) {
  strictjson::Policy policy;
  policy.allow_key = strictjson::AllowedKeys({
      {"", {"key_id", "payload", "signature"}},
      {"/payload", {"channel", "catalog"}},
      {"/payload/catalog", {"sha256", "bytes"}},
      {"/list/*", {"id"}},
  });
  EXPECT_TRUE(strictjson::Read(R"({"key_id":"k","payload":{"channel":"p","catalog":{"bytes":1}},"signature":"s"})",
                               policy));
  // An object that no pattern names allows every key.
  EXPECT_TRUE(strictjson::Read(R"({"payload":{"channel":{"anything":1}}})", policy));
  EXPECT_TRUE(strictjson::Read(R"({"list":1})", policy).error().Message().find("unknown key") != std::string::npos);

  struct Case {
    const char* text;
    const char* key;
    const char* pointer;
  } cases[] = {
      {R"({"key_id":"k","extra":1})", "extra", ""},
      {R"({"payload":{"revision":1}})", "revision", "/payload"},
      {R"({"payload":{"catalog":{"sha256":"x","size":1}}})", "size", "/payload/catalog"},
  };
  for (const auto& c : cases) {
    auto doc = strictjson::Read(c.text, policy);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_TRUE(errors::Is(doc.error(), strictjson::ErrUnknownKey)) << c.text;
    EXPECT_EQ(Detail(doc.error())->key, c.key);
    EXPECT_EQ(Detail(doc.error())->pointer, c.pointer);
  }

  strictjson::Policy list_policy;
  // Without a pattern for "" the top-level object allows every key, so here "list" passes and just
  // the elements are checked.
  list_policy.allow_key = strictjson::AllowedKeys({{"/list/*", {"id"}}});
  EXPECT_TRUE(strictjson::Read(R"({"list":[{"id":1},{"id":2}]})", list_policy));
  auto bad = strictjson::Read(R"({"list":[{"id":1},{"id":2,"x":3}]})", list_policy);
  ASSERT_FALSE(bad);
  // Array indexes in pointers count from 0, so the second element is "/list/1".
  EXPECT_EQ(Detail(bad.error())->pointer, "/list/1");
}

TEST(Read, KeyFilterSeesEscapedPointers) {
  std::vector<std::pair<std::string, std::string>> seen;
  strictjson::Policy policy;
  // The filter gets the key as decoded, but the object's pointer in escaped form: "a/b" arrives as
  // it is and then shows up as "/a~1b" for the keys inside it. The views are copied into strings
  // because the list is read after the call.
  policy.allow_key = [&](std::string_view object, std::string_view key) {
    seen.emplace_back(object, key);
    return true;
  };
  ASSERT_TRUE(strictjson::Read(R"({"a/b":{"c~d":[{"e":1}]}})", policy));
  std::vector<std::pair<std::string, std::string>> want = {
      {"", "a/b"}, {"/a~1b", "c~d"}, {"/a~1b/c~0d/0", "e"}};
  // Keys are shown in document order, an outer key before those inside its value, and the array
  // index 0 adds a token without being a key.
  EXPECT_EQ(seen, want);
}

TEST(Read, ReportsRawSpansOfChosenMembers) {
  const std::string text =
      "{\"key_id\":\"k\", \"payload\" :  {\"channel\": \"production\",\n  \"n\":[1, 2]}  ,"
      "\"signature\":\"c2ln\",\"list\":[10, {\"x\":\"y\"}]}";
  strictjson::Policy policy;
  // Asks for spans that lie inside one another, for array elements, for a member that is not there
  // and, with "", for the whole value.
  policy.spans = {"/payload", "/payload/n", "/signature", "/list/1", "/list/1/x", "/absent", ""};
  auto doc = strictjson::Read(text, policy);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->SpanOf("/payload")->In(text), "{\"channel\": \"production\",\n  \"n\":[1, 2]}");
  EXPECT_EQ(doc->SpanOf("/payload/n")->In(text), "[1, 2]");
  EXPECT_EQ(doc->SpanOf("/signature")->In(text), "\"c2ln\"");
  EXPECT_EQ(doc->SpanOf("/list/1")->In(text), "{\"x\":\"y\"}");
  EXPECT_EQ(doc->SpanOf("/list/1/x")->In(text), "\"y\"");
  // This equals the whole text because no white space surrounds the top-level object.
  EXPECT_EQ(doc->SpanOf("")->In(text), text);
  EXPECT_FALSE(doc->SpanOf("/absent"));
  // The span is the bytes as they stand, not a re-serialisation.
  EXPECT_NE(doc->SpanOf("/payload")->In(text), doc->value["payload"].dump());
}

TEST(Read, SpanOfRepeatedMemberIsTheLastUnderLastWins) {
  const std::string text = R"({"p":{"a":1},"p":[2]})";
  strictjson::Policy policy;
  policy.duplicates = strictjson::Duplicates::kLastWins;
  policy.spans = {"/p"};
  auto doc = strictjson::Read(text, policy);
  ASSERT_TRUE(doc);
  // The span has to follow the value that was kept. Were it left on the first "p", a signature
  // would be checked over bytes that the built value does not hold.
  EXPECT_EQ(doc->SpanOf("/p")->In(text), "[2]");
}

TEST(Read, OffsetsPointAtTheFault) {
  auto doc = strictjson::Read(R"({"a":1,"a":2})");
  // Byte 7 is the opening quote of the second "a", so a duplicate is reported at the key and not
  // at its value.
  EXPECT_EQ(Detail(doc.error())->offset, 7u);
  auto syntax = strictjson::Read("[1, ?]");
  EXPECT_EQ(Detail(syntax.error())->offset, 4u);
  // The pointer names the element being read when the fault appeared, although it has no value
  // yet.
  EXPECT_EQ(Detail(syntax.error())->pointer, "/1");
}

// Mutations of a sample document: the reader must never crash and, where
// no strict rule applies, agree with nlohmann's own parser on validity.
TEST(Read, AgreesWithNlohmannOnMutatedDocuments) {
  const std::string sample =
      R"({"catalog_version":"1.0","revision":12,"products":[{"app":"zevko","name":"Z\u00e9vko",)"
      R"("tags":["a","b"],"n":-1.5e3,"ok":true,"none":null,"nested":{"x":[[],{}]}}]})";
  // A fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Mixes structural characters, digits and letters of the literals with bytes that form a valid
  // sequence (C3 A9) or break one (80, FF), so an edit can keep a text valid or spoil it in
  // different ways.
  const std::string alphabet = "{}[]\":,.-+eE0123456789abtrufnl\\ \n\x80\xC3\xA9\xFF";
  strictjson::Policy lenient;
  // nlohmann's parser keeps the last of repeated keys and sets no depth limit by default. These
  // two settings bring the reader close enough for the results to be compared.
  lenient.duplicates = strictjson::Duplicates::kLastWins;
  lenient.max_depth = 1000;
  int agreed_valid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = sample;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      // The position may be one past the end, so that an insertion can append. Erasing and
      // overwriting skip that position, which leaves the text as it was.
      std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 2:
          if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()];
          break;
      }
    }
    auto ours = strictjson::Read(text, lenient);
    bool theirs = nlohmann::json::accept(text);
    // The comparison runs both ways: what the reader takes must be valid for nlohmann and give an
    // equal value, and what it refuses alone must be a number out of range. When both refuse,
    // nothing more is checked.
    if (ours) {
      EXPECT_TRUE(theirs) << text;
      EXPECT_EQ(ours->value, nlohmann::json::parse(text)) << text;
      ++agreed_valid;
    } else if (theirs) {
      // nlohmann accepts numbers beyond a double; we refuse them.
      const auto* d = Detail(ours.error());
      ASSERT_NE(d, nullptr);
      // Compares the wording of the detail, so changing that message in the reader means changing
      // it here.
      EXPECT_EQ(d->detail, "number out of range") << text << "\n" << ours.error().Message();
    }
  }
  // Keeps the test from passing emptily if nearly every mutation were invalid and the values were
  // hardly ever compared.
  EXPECT_GT(agreed_valid, 100);
}

TEST(AppendPointerToken, EscapesTildeAndSlash) {
  std::string p;
  // Calls add to the same string, each putting a slash before its token. The "~" of the input
  // becomes "~0", but the one in "~1", which stands for the slash, is not escaped again.
  strictjson::AppendPointerToken(p, "a/b~c");
  strictjson::AppendPointerToken(p, "");
  // The closing slash comes from the empty token: an empty key is a segment of its own and must
  // not vanish from the pointer.
  EXPECT_EQ(p, "/a~1b~0c/");
}

}  // namespace
