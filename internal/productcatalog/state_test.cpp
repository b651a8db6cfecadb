/*
 * Pins down the state record's exact bytes, the refusals of its parser and the approval of maker
 * addresses. The state tests build JSON text or records in memory and pass them through
 * encodeState and parseState, so no store folder or lock is involved. Two of them also fix which
 * failure is reported, since the message depends on the order of the parser's stages. The address
 * test runs a table of URLs against one domain and then tries an empty domain.
 */
#include <gtest/gtest.h>

#include "productcatalog/store.h"

namespace productcatalog {
namespace {

// Well-formed but made-up digests, 7 + 64 = 71 characters each. They differ from each other, which
// is what the conflict cases need.
const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');

// Adds only the outer braces, so a case can hold duplicate, unknown or missing keys that
// encodeState would not write.
std::string State(const std::string& body) { return "{" + body + "}"; }

TEST(State, WrittenFormIsExact) {
  stateRecord s{1, {5, kA}, revisionRecord{4, kB}, 5, kA};
  EXPECT_EQ(encodeState(s), "{\"schema_version\":1,\"active\":{\"revision\":5,\"sha256\":\"" + kA +
                                "\"},\"previous\":{\"revision\":4,\"sha256\":\"" + kB +
                                "\"},\"highest_accepted\":5,\"highest_accepted_sha256\":\"" + kA + "\"}");
  // With no previous entry and an empty highest digest, both keys must vanish instead of appearing
  // as null or "". Highest 9 above active 5 is a legal pair.
  stateRecord bare{1, {5, kA}, std::nullopt, 9, ""};
  EXPECT_EQ(encodeState(bare),
            "{\"schema_version\":1,\"active\":{\"revision\":5,\"sha256\":\"" + kA + "\"},\"highest_accepted\":9}");
  // The round trip compares whole records through the defaulted operator==, so a field added to
  // stateRecord but not to the encoder or decoder fails here once this record gives it a value
  // other than its default.
  auto back = parseState(encodeState(s));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(State, ParseRefusals) {
  std::string active = "\"active\":{\"revision\":5,\"sha256\":\"" + kA + "\"}";
  std::string good = State("\"schema_version\":1," + active + ",\"highest_accepted\":5");
  // A number inside 64 arrays is already too deep for the limit of 64. The outermost value is no
  // object either, so the expected message also shows that the depth is judged before the shape.
  std::string deep = std::string(64, '[') + "1" + std::string(64, ']');
  struct Case {
    const char* name;
    std::string bytes;
    // A fourth value, "...", takes any failure without looking at its message.
    std::string want;  // "ok", an exact message, or "corrupt"
  } cases[] = {
      {"valid", good, "ok"},
      {"white space after", good + "\n ", "ok"},
      {"duplicate key", State("\"schema_version\":1,\"schema_version\":1," + active + ",\"highest_accepted\":5"),
       "duplicate JSON key \"schema_version\""},
      {"second value", good + "{}", "trailing state data"},
      {"other text after", good + "x", "trailing state data"},

      {"too deep", deep, "JSON nesting depth exceeds 64"},
      {"unknown key", State("\"schema_version\":1," + active + ",\"highest_accepted\":5,\"x\":1"), "..."},
      {"unknown key in an entry",
       State("\"schema_version\":1,\"active\":{\"revision\":5,\"sha256\":\"" + kA + "\",\"x\":1},\"highest_accepted\":5"),
       "..."},
      {"schema version 2", State("\"schema_version\":2," + active + ",\"highest_accepted\":5"), "corrupt"},
      {"upper-case digest",
       State("\"schema_version\":1,\"active\":{\"revision\":5,\"sha256\":\"sha256:" + std::string(64, 'A') +
             "\"},\"highest_accepted\":5"),
       "corrupt"},
      {"active revision 0",
       State("\"schema_version\":1,\"active\":{\"revision\":0,\"sha256\":\"" + kA + "\"},\"highest_accepted\":5"),
       "corrupt"},
      {"highest below active", State("\"schema_version\":1," + active + ",\"highest_accepted\":4"), "corrupt"},
      {"highest digest differs at the active revision",
       State("\"schema_version\":1," + active + ",\"highest_accepted\":5,\"highest_accepted_sha256\":\"" + kB + "\""),
       "corrupt"},
      {"highest digest malformed",
       State("\"schema_version\":1," + active + ",\"highest_accepted\":7,\"highest_accepted_sha256\":\"x\""),
       "corrupt"},
      {"previous not below active",
       State("\"schema_version\":1," + active + ",\"previous\":{\"revision\":5,\"sha256\":\"" + kB +
             "\"},\"highest_accepted\":5"),
       "corrupt"},
      {"previous malformed",
       State("\"schema_version\":1," + active + ",\"previous\":{\"revision\":4,\"sha256\":\"b\"},\"highest_accepted\":5"),
       "corrupt"},
      {"revision as text", State("\"schema_version\":1,\"active\":{\"revision\":\"5\",\"sha256\":\"" + kA +
                                 "\"},\"highest_accepted\":5"),
       "..."},
      {"not JSON", "state", "..."},
  };
  for (const auto& c : cases) {
    auto got = parseState(c.bytes);
    if (c.want == "ok") {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else if (c.want == "corrupt") {
      // ASSERT stops the whole test at this row, because the next line reads an error that a
      // success would not have.
      ASSERT_FALSE(got) << c.name;
      // Matches the wrapped sentinel, so the reason text after it may change freely.
      EXPECT_TRUE(errors::Is(got.error(), ErrCorruptState)) << c.name << ": " << got.error().Message();
    } else if (c.want == "...") {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

// The decoding's failure comes before the check of what follows the value.
TEST(State, DecodingFailsBeforeTheTrailingCheck) {
  // The unknown key "x" fails in Decode. If the trailing check ran first, both suffixes would give
  // "trailing state data" and differ from the message of the bare text.
  std::string unknown = State("\"schema_version\":1,\"x\":1");
  auto alone = parseState(unknown);
  ASSERT_FALSE(alone);
  for (std::string rest : {"{}", " x"}) {
    auto followed = parseState(unknown + rest);
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().Message(), alone.error().Message()) << rest;
  }
}

TEST(ApprovedMakerURL, Table) {
  struct Case {
    const char* url;
    bool approved;
  } cases[] = {
      {"https://ostrevale.com/", true},
      {"https://www.ostrevale.com/zevko?x=1#y", true},
      {"https://www.ostrevale.com:443/", true},
      {"https://www.ostrevale.com:/", true},
      {"HTTPS://WWW.Ostrevale.COM/", true},
      {"https://evilostrevale.com/", false},
      {"https://ostrevale.com.evil.net/", false},
      {"https://ostrevale.com./", false},
      {"http://www.ostrevale.com/", false},
      {"https://www.ostrevale.com:8443/", false},
      {"https://user@www.ostrevale.com/", false},
      {"https://@www.ostrevale.com/", false},
      {"https:///path", false},
      {"https://[::1]/", false},
      {"www.ostrevale.com", false},
      {"https://www.ostrevale.com\t/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(approvedMakerURL(c.url, "ostrevale.com"), c.approved) << c.url;
  // An empty domain would turn the subdomain suffix into a lone ".", which this host ends with;
  // only the early return for an empty domain refuses it.
  EXPECT_FALSE(approvedMakerURL("https://ostrevale.com./", ""));
  EXPECT_FALSE(approvedMakerURL("https://x/", ""));
}

}  // namespace
}  // namespace productcatalog
