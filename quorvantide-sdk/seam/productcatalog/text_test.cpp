// Safe text, code points, versions and URL texts.
#include <gtest/gtest.h>

#include "seam/productcatalog/detail.h"
#include "seam/productcatalog/url.h"

namespace seam::productcatalog {
namespace {

// Several pairs share a lead byte but not a verdict: U+00A0 and U+00AD both begin with C2, yet one
// is fine and the other refused. The lead byte can therefore only decide whether a scan is needed,
// never refuse a text by itself.
TEST(SafeText, RefusesControlsFormatsAndSeparators) {
  struct Case {
    const char* text;
    bool safe;
  } cases[] = {
      {"plain text", true},
      {"", true},
      {"Zévko — 日本語 😀", true},
      {"tab\there", false},
      {"line\nbreak", false},
      {"del\x7f", false},
      {"c1 \xc2\x85 next line", false},     // U+0085
      {"c1 \xc2\x9f", false},               // U+009F
      {"nbsp \xc2\xa0 is fine", true},      // U+00A0 (Zs)
      {"soft\xc2\xadhyphen", false},        // U+00AD (Cf)
      {"zero\xe2\x80\x8bwidth", false},     // U+200B
      {"rlm\xe2\x80\x8f", false},           // U+200F
      {"override\xe2\x80\xae", false},      // U+202E
      {"isolate\xe2\x81\xa6", false},       // U+2066
      {"bom\xef\xbb\xbf", false},           // U+FEFF
      {"line sep\xe2\x80\xa8", false},      // U+2028 (Zl)
      {"para sep\xe2\x80\xa9", false},      // U+2029 (Zp)
      {"tag\xf3\xa0\x80\x81", false},       // U+E0001 (Cf)
      // Behind a lead shared with safe letters: Arabic, Mongolian,
      // the supplement of Arabic, the interlinear annotations.
      {"\xd8\xa7\xd8\x80", false},           // U+0627 then U+0600 (Cf)
      {"\xd8\xa7\xd8\x9c", false},           // U+0627 then U+061C (Cf)
      {"\xd8\xa7\xd8\xa8", true},            // U+0627 U+0628
      {"\xe1\xa0\xa0\xe1\xa0\x8e", false}, // U+1820 then U+180E (Cf)
      {"\xe0\xa3\xa2", false},               // U+08E2 (Cf)
      {"\xef\xbf\xb9", false},               // U+FFF9 (Cf)
      {"\xef\xbc\xa1", true},                // U+FF21, a full-width A
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", true},  // "café 日本"
      {"invalid \xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::safeText(c.text), c.safe) << c.text;
  // The length 5 is given explicitly, since a view made from the bare literal would end at the NUL
  // after three characters.
  EXPECT_FALSE(detail::safeText(std::string_view("nul\0x", 5)));
}

TEST(SafeText, CountsCodePoints) {
  EXPECT_EQ(detail::codePoints("abc"), 3u);
  // The three characters take 2, 3 and 4 bytes, so nine bytes count as three.
  EXPECT_EQ(detail::codePoints("é日😀"), 3u);
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "😀";
  // 100 characters of four bytes are 400 bytes, and 400 / 4 = 100 just passes the cheap size check
  // in validText. With one more "a", 401 / 4 is still 100 by integer division, so it is the real
  // count of 101 that refuses the text.
  EXPECT_TRUE(detail::validText(hundred, 1, 100));
  EXPECT_FALSE(detail::validText(hundred + "a", 1, 100));
  EXPECT_FALSE(detail::validText("", 1, 100));
}

// Long plain runs are checked in words of eight bytes: a refused byte is
// found at every place in a word and across words, and the count holds.
TEST(SafeText, RefusesAControlOrInvalidByteAnywhereInALongText) {
  // Three controls, then three bytes that are invalid UTF-8 in this setting: FF occurs in no
  // sequence, 80 continues nothing, and C3 is a lead whose continuation doesn't follow.
  for (const char* bad : {"\x7f", "\x1f", "\x01", "\xff", "\x80", "\xc3"}) {
    // With 21 bytes, the first is checked alone, the next sixteen fill two words, and the last
    // four are too few for a word. The refused byte thus visits each of these paths.
    for (std::size_t at = 0; at < 21; ++at) {
      std::string text(21, 'a');
      text[at] = bad[0];
      EXPECT_FALSE(detail::safeText(text)) << "byte " << static_cast<int>(static_cast<unsigned char>(bad[0]))
                                           << " at " << at;
    }
  }
  // Nine bytes is the shortest text that reaches a whole word: one byte alone, then eight. In the
  // mixed texts the count differs from the size, as in 8 + 1 + 8 = 17 code points held in 18
  // bytes.
  struct Case {
    std::string text;
    std::size_t code_points;
  } cases[] = {
      {std::string(7, 'a'), 7},
      {std::string(8, 'a'), 8},
      {std::string(9, 'a'), 9},
      {std::string(64, '~'), 64},
      {std::string(" !\"#$%&'()*+,-./0123456789:;<=>?@AZ[\\]^_`az{|}~"), 47},
      {"abcdefgh\xc3\xa9" "abcdefgh", 17},
      {"\xc3\xa9" "abcdefghijklmnop\xe6\x97\xa5" "abcdefg", 25},
  };
  for (const Case& c : cases) {
    // Using the expected count as both bounds accepts that number alone; the next two lines move
    // the range just above and just below it.
    EXPECT_TRUE(detail::validText(c.text, c.code_points, c.code_points)) << c.text;
    EXPECT_FALSE(detail::validText(c.text, c.code_points + 1, c.code_points + 1)) << c.text;
    EXPECT_FALSE(detail::validText(c.text, 1, c.code_points - 1)) << c.text;
  }
}

// Short forms such as "1.2" are valid, but not with a pre-release or build suffix. A numeric
// pre-release part may not start with zero, while "0a" isn't numeric and build parts such as "01"
// are free of the rule. The twenty-digit number exceeds 64 bits, so validity can't rest on
// converting it to an integer.
TEST(Versions, Validity) {
  struct Case {
    const char* version;
    bool valid;
  } cases[] = {
      {"1.2.3", true},        {"v1.2.3", true},          {"1", true},
      {"1.2", true},          {"1.2.3-rc.1", true},      {"1.2.3+build.01", true},
      {"1.2.3-0a", true},     {"1.2.3-0", true},         {"99999999999999999999.0.0", true},
      {"", false},            {"v", false},              {"01.2.3", false},
      {"1.02.3", false},      {"1.2.03", false},         {"1.2-rc", false},
      {"1-rc", false},        {"1.2+b", false},          {"1.2.3-01", false},
      {"1.2.3-", false},      {"1.2.3+", false},         {"1.2.3-a..b", false},
      {"1.2.3.4", false},     {"V1.2.3", false},         {" 1.2.3", false},
      {"1.2.3\n", false},     {"1.2.3-a_b", false},      {"vv1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::isVersion(c.version), c.valid) << c.version;
}

// Numeric parts compare by value, so beta.2 comes before beta.11, and a numeric part ranks below a
// textual one. Build metadata and a leading "v" don't count. The last pair is beyond 64 bits and
// differs in its number of digits.
TEST(Versions, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.2.3+7", "1.2.3", 0},
      {"v1.2.3", "1.2.3", 0},
      {"0.39.5", "0.40.0", -1},
      {"0.39.5-rc.1", "0.39.5", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"10.0.0", "9.0.0", 1},
      {"100000000000000000000.0.0", "99999999999999999999.0.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::compareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
    // Swapping the arguments must negate the result, which also pins it to exactly -1, 0 or 1.
    EXPECT_EQ(detail::compareVersions(c.b, c.a), -c.order) << c.b << " " << c.a;
  }
}

// The parts keep the case they were written in, while WithoutQuery writes the scheme in lower case
// and drops the fragment along with the query. User information and port stay in its text.
TEST(ParseURL, Parts) {
  auto url = ParseURL("HTTPS://user:pw@www.Ostrevale.com:443/a/b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->Scheme, "HTTPS");
  EXPECT_TRUE(url->HasUserInfo);
  EXPECT_EQ(url->UserInfo, "user:pw");
  EXPECT_EQ(url->Hostname, "www.Ostrevale.com");
  EXPECT_EQ(url->Port, "443");
  EXPECT_EQ(url->Path, "/a/b");
  EXPECT_TRUE(url->HasQuery);
  EXPECT_EQ(url->Query, "q=1");
  EXPECT_EQ(url->Fragment, "frag");
  EXPECT_EQ(url->WithoutQuery(), "https://user:pw@www.Ostrevale.com:443/a/b");

  auto v6 = ParseURL("https://[::1]:8443/x");
  ASSERT_TRUE(v6);
  // Host keeps the brackets of an IPv6 address, Hostname drops them, and the port is in neither.
  EXPECT_EQ(v6->Host, "[::1]");
  EXPECT_EQ(v6->Hostname, "::1");
  EXPECT_EQ(v6->Port, "8443");

  auto empty_user = ParseURL("https://@host/");
  ASSERT_TRUE(empty_user);
  EXPECT_TRUE(empty_user->HasUserInfo);
  EXPECT_EQ(empty_user->UserInfo, "");

  auto empty_query = ParseURL("https://host/?");
  ASSERT_TRUE(empty_query);
  EXPECT_TRUE(empty_query->HasQuery);

  // A relative reference parses without error, so a caller that needs a scheme or host has to
  // check for it.
  auto relative = ParseURL("/only/a/path");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->Scheme, "");
  EXPECT_FALSE(relative->HasAuthority);

  // In order: a port that isn't a number, a space and a tab in the host, an empty scheme, an
  // unclosed bracket, a broken percent escape and a character not allowed in a host.
  for (const char* bad : {"https://host:44a/", "https://ho st/", "https://host\t/", "://x", "https://[::1/",
                          "https://h%zz/", "https://a|b/"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace seam::productcatalog
