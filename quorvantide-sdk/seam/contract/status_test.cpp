/*
 * Tests reading and writing of the status record. Tables of raw outputs go through
 * contract::ParseStatus and are compared with the expected record, or with the exact message or
 * sentinel of the refusal. Further tests feed it very large and deeply nested outputs to hold the
 * reader to its limits. The Marshal tests compare the exact text written, read one record back
 * through ParseStatus, and check that text which is not UTF-8 is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "seam/contract/contract.h"
#include "seam/strictjson/strictjson.h"

namespace {

// Also the raw material for broken outputs: the refusal cases append text to it, wrap it in an
// array or cut it short.
constexpr const char* kValid =
    R"({"contract_version":"1.1","app":"saxel","version":"2.4.0","service_state":"running"})";

struct AcceptCase {
  const char* name;
  std::string raw;
  // Compared as a whole, so a value that lands in the wrong field is noticed.
  contract::Status want;
};

TEST(ParseStatus, AcceptsWhatTheContractAllows) {
  // Keys are folded before repeats are resolved, so "app", "App" and "APP" are one key and the
  // last, "saxel", wins. Numbers such as -1e400, beyond the range of a double, are accepted
  // because they stand under ignored keys.
  const AcceptCase cases[] = {
      {"plain record", kValid, {"1.1", "saxel", "2.4.0", "running"}},
      {"white space around and inside", " \n\t{ \"contract_version\" : \"1.0\" , \"app\":\"corvinel\",\"version\":\"1\","
                                        "\"service_state\":\"stopped\" }\r\n",
       {"1.0", "corvinel", "1", "stopped"}},
      {"other keys of every type are ignored",
       R"({"extra":{"deep":[1,2.5,true,null,{"x":"y"}]},"storage_location":"/srv/saxel","contract_version":"1.1",)"
       R"("app":"saxel","count":7,"version":"2.4.0","service_state":"installing","big":1e300,"huge":-1e400,)"
       R"("tiny":[1e-400]})",
       {"1.1", "saxel", "2.4.0", "installing"}},
      {"keys in any letter case", R"({"CONTRACT_VERSION":"1.1","App":"saxel","vErSiOn":"3","Service_State":"updating"})",
       {"1.1", "saxel", "3", "updating"}},
      {"the later of repeated keys wins",
       R"({"app":"first","contract_version":"1.1","App":"second","version":"1","service_state":"stopped",)"
       R"("APP":"saxel","service_state":"running"})",
       {"1.1", "saxel", "1", "running"}},
      {"a number under an ignored key, repeated", R"({"count":1,"contract_version":"1.1","app":"saxel","count":"x",)"
                                                 R"("version":"1","service_state":"running"})",
       {"1.1", "saxel", "1", "running"}},
      {"escapes are decoded", R"({"contract_version":"1.1","app":"sa\u0078el","version":"1\/2","service_state":"running"})",
       {"1.1", "saxel", "1/2", "running"}},
      {"null leaves an optional-looking key empty, later value fills it",
       R"({"contract_version":null,"contract_version":"1.1","app":"saxel","version":"1","service_state":"running"})",
       {"1.1", "saxel", "1", "running"}},
  };
  for (const auto& c : cases) {
    auto got = contract::ParseStatus(c.raw);
    // Stops at the first refused record, since the next line reads the value.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

struct RefusalCase {
  const char* name;
  std::string raw;
  // Null for refusals that come from the JSON reader, whose wording is not pinned here.
  const char* message;  // exact text, or nullptr when only the refusal matters
  // Defaults to null so that rows without a sentinel can leave it out.
  const errors::Error* sentinel = nullptr;  // in the chain, when given
};

TEST(ParseStatus, RefusesWithTheFirstFailingCheck) {
  // The checks run in a fixed order: the row without a version also has the state "bogus", yet the
  // message is "missing version". Field types are checked at each occurrence, so a number is
  // refused even if a later string would win. The rows with bad bytes use ordinary literals
  // because raw ones do not decode \xff, and "\xaf" is split from "2" so that the digit does not
  // join the escape. The truncated record ends after the comma behind "saxel", at 40 characters.
  const RefusalCase cases[] = {
      {"capitalised service state",
       R"({"contract_version":"1.1","app":"saxel","version":"1","service_state":"Running"})",
       R"(invalid service_state "Running")"},
      {"empty service state", R"({"contract_version":"1.1","app":"saxel","version":"1","service_state":""})",
       R"(invalid service_state "")"},
      {"missing service state", R"({"contract_version":"1.1","app":"saxel","version":"1"})",
       R"(invalid service_state "")"},
      {"unknown service state quoted with escapes",
       R"({"contract_version":"1.1","app":"saxel","version":"1","service_state":"run\"ning\n"})",
       R"(invalid service_state "run\"ning\n")"},
      {"contract version and app both missing", R"({"version":"1","service_state":"running"})",
       "missing contract_version"},
      {"app missing", R"({"contract_version":"1.1","version":"1","service_state":"running"})", "missing app"},
      {"version missing", R"({"contract_version":"1.1","app":"saxel","service_state":"bogus"})", "missing version"},
      {"null empties an earlier value",
       R"({"contract_version":"1.1","app":"saxel","app":null,"version":"1","service_state":"running"})",
       "missing app"},
      {"top-level null is an empty record", "null", "missing contract_version"},
      {"empty object", "{}", "missing contract_version"},
      {"a number for the version",
       R"({"contract_version":"1.1","app":"saxel","version":2,"service_state":"running"})", nullptr},
      {"a number for the contract version",
       R"({"contract_version":1.1,"app":"saxel","version":"1","service_state":"running"})", nullptr},
      {"an object for the app", R"({"contract_version":"1.1","app":{},"version":"1","service_state":"running"})",
       nullptr},
      {"a boolean for the state", R"({"contract_version":"1.1","app":"saxel","version":"1","service_state":true})",
       nullptr},
      {"wrong type under another letter case",
       R"({"contract_version":"1.1","app":"saxel","version":"1","SERVICE_STATE":["running"]})", nullptr},
      // Wherever it stands, also where a later repeated key would win.
      {"a number for the version before the string that wins",
       R"({"version":2,"contract_version":"1.1","app":"saxel","service_state":"running","version":"2.4.0"})", nullptr,
       &strictjson::ErrWrongType},
      {"a number for the version under another letter case before the string",
       R"({"contract_version":"1.1","app":"saxel","Version":2,"service_state":"running","version":"2.4.0"})",
       nullptr, &strictjson::ErrWrongType},
      {"an array for the state before the string that wins",
       R"({"contract_version":"1.1","app":"saxel","version":"1","service_state":[],"service_state":"running"})",
       nullptr, &strictjson::ErrWrongType},
      // Invalid UTF-8 anywhere, never read as U+FFFD.
      {"invalid UTF-8 in the version",
       "{\"contract_version\":\"1.1\",\"app\":\"saxel\",\"version\":\"1\xff\",\"service_state\":\"running\"}",
       nullptr, &strictjson::ErrInvalidUTF8},
      {"invalid UTF-8 in an ignored value",
       "{\"contract_version\":\"1.1\",\"app\":\"saxel\",\"version\":\"1\",\"service_state\":\"running\",\"x\":\"\xc3\"}",
       nullptr, &strictjson::ErrInvalidUTF8},
      {"invalid UTF-8 in an ignored key",
       "{\"contract_version\":\"1.1\",\"app\":\"saxel\",\"version\":\"1\",\"service_state\":\"running\",\"\x80\":1}",
       nullptr, &strictjson::ErrInvalidUTF8},
      {"an overlong form of \"/\" in the version",
       "{\"contract_version\":\"1.1\",\"app\":\"saxel\",\"version\":\"1\xc0\xaf" "2\",\"service_state\":\"running\"}",
       nullptr, &strictjson::ErrInvalidUTF8},
      {"an encoded surrogate in the version",
       "{\"contract_version\":\"1.1\",\"app\":\"saxel\",\"version\":\"1\xed\xa0\x80\",\"service_state\":\"running\"}",
       nullptr, &strictjson::ErrInvalidUTF8},
      {"an unpaired surrogate escape in the version",
       R"({"contract_version":"1.1","app":"saxel","version":"1\ud800","service_state":"running"})", nullptr,
       &strictjson::ErrInvalidUTF8},
      {"a second record after the first", std::string(kValid) + "\n" + kValid, nullptr},
      {"a second value after the first", std::string(kValid) + " 1", nullptr},
      {"text after the record", std::string(kValid) + "\nok", nullptr},
      {"an array instead of an object", std::string("[") + kValid + "]", nullptr},
      {"a string instead of an object", R"("running")", nullptr},
      {"empty output", "", nullptr},
      {"truncated record", std::string(kValid).substr(0, 40), nullptr},
  };
  for (const auto& c : cases) {
    auto got = contract::ParseStatus(c.raw);
    // Needed before error() is read below; an accepted record ends the test here.
    ASSERT_FALSE(got) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    }
    // Independent of the message check, so a row can ask for either, both or neither.
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(errors::Is(got.error(), *c.sentinel)) << c.name << ": " << got.error().Message();
    }
  }
}

// Builds a record of at least the given size that repeats the state under changing letter case.
// The value "x" is no known state but does no harm, because only the last value, "updating",
// reaches the state check.
std::string WithStates(std::size_t size) {
  // Left without a closing brace, so that further pairs can be appended.
  std::string raw = R"({"contract_version":"1.1","app":"saxel","version":"1")";
  // The size is tested before each pair, so the result runs over it by at most one pair and the
  // closing one.
  for (int i = 0; raw.size() < size; ++i) raw += i % 2 == 0 ? R"(,"service_state":"stopped")" : R"(,"Service_State":"x")";
  raw += R"(,"SERVICE_STATE":"updating"})";
  return raw;
}

// Outputs as large as the runner reads (1 MiB) must end in an answer, not a
// crash or an endless parse.
TEST(ParseStatus, LargeOutputsEndInAnAnswer) {
  constexpr std::size_t kMiB = 1 << 20;

  // Half a MiB of opening brackets and as many closing ones: well-formed JSON, but far too deep
  // and no object either. Only the refusal is checked, not which of the two reasons is given.
  std::string nested = std::string(kMiB / 2, '[') + std::string(kMiB / 2, ']');
  EXPECT_FALSE(contract::ParseStatus(nested));

  std::string under_key = R"({"contract_version":"1.1","app":"saxel","version":"1","service_state":"running","x":)";
  // The arrays are never closed. ErrDepth rather than a syntax error shows that the reader gives
  // up at its depth limit and does not run on to the end of the input.
  under_key += std::string(kMiB, '[');
  auto deep = contract::ParseStatus(under_key);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(errors::Is(deep.error(), strictjson::ErrDepth)) << deep.error().Message();

  std::string repeated = WithStates(kMiB);
  auto later = contract::ParseStatus(repeated);
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(later->ServiceState, "updating");

  std::string many_keys = R"({"contract_version":"1.1","app":"saxel","version":"1","service_state":"running")";
  // The keys k0, k1, k2 and so on are all different and lie on one level, so neither the depth
  // limit nor the repeated-key rule shortens the work.
  for (int i = 0; many_keys.size() < kMiB; ++i) many_keys += ",\"k" + std::to_string(i) + "\":0";
  many_keys += "}";
  auto wide = contract::ParseStatus(many_keys);
  ASSERT_TRUE(wide) << wide.error().Message();
  // A known field has to survive among the many ignored keys.
  EXPECT_EQ(wide->App, "saxel");
}

// The record and 63 arrays under one of its keys: the innermost, empty,
// stands at depth 63, the last the reader takes.
TEST(ParseStatus, NestingUpToSixtyFourLevelsPasses) {
  // Ends right after the colon of "x", so each test value only needs its brackets and the final
  // brace.
  const std::string head = R"({"contract_version":"1.1","app":"saxel","version":"1","service_state":"running","x":)";
  auto ok = contract::ParseStatus(head + std::string(63, '[') + std::string(63, ']') + "}");
  EXPECT_TRUE(ok) << ok.error().Message();
  // One array more puts the innermost at depth 64, counting the record itself as depth 0, and that
  // is refused.
  auto deep = contract::ParseStatus(head + std::string(64, '[') + std::string(64, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_TRUE(errors::Is(deep.error(), strictjson::ErrDepth)) << deep.error().Message();
}

struct MarshalCase {
  const char* name;
  contract::Status status;
  // The exact text, so key order, spacing and escapes all count.
  const char* want;
};

TEST(StatusMarshal, WritesAllFourKeysInOrder) {
  const MarshalCase cases[] = {
      {"full record", {"1.1", "saxel", "2.4.0", "running"},
       R"({"contract_version":"1.1","app":"saxel","version":"2.4.0","service_state":"running"})"},
      {"empty record", {},
       R"({"contract_version":"","app":"","version":"","service_state":""})"},
      {"escapes", {"1.1", "a\"b", "1\n", "\x01"},
       R"({"contract_version":"1.1","app":"a\"b","version":"1\n","service_state":"\u0001"})"},
  };
  for (const auto& c : cases) {
    auto got = c.status.Marshal();
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(StatusMarshal, ReadsBackAsTheSameRecord) {
  // The version has a suffix that Negotiate could not read. It passes because ParseStatus only
  // asks that the installed version is not empty. The state must be one of the four, or reading
  // back would fail.
  contract::Status s{"1.0", "corvinel", "0.9.1-beta+7", "stopped"};
  auto text = s.Marshal();
  ASSERT_TRUE(text);
  auto back = contract::ParseStatus(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(StatusMarshal, RefusesTextThatIsNotUTF8) {
  // The byte 0xff occurs nowhere in UTF-8. The JSON library throws when it dumps such text, and
  // Marshal turns the exception into an error result.
  contract::Status s{"1.1", "saxel", "1\xff", "running"};
  EXPECT_FALSE(s.Marshal());
}

}  // namespace
