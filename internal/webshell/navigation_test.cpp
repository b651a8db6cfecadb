/*
 * Runs a table of addresses through ClassifyNavigation, one verdict for each, then checks how
 * ParseURI splits a page address and how PageURL builds one from a path.
 */
#include "webshell/navigation.h"

#include <gtest/gtest.h>

namespace webshell {
namespace {

TEST(Navigation, OnlyTheOwnOriginStaysInTheWindow) {
  struct Case {
    const char* uri;
    Navigation want;
  };
  // Scheme and host match in either case, but user info, a port or a longer host such as app.evil
  // makes a foreign origin. A web address without a host is refused, not opened outside.
  const Case cases[] = {
      {"quorvantide://app/", Navigation::kAllow},
      {"quorvantide://app", Navigation::kAllow},
      {"quorvantide://app/index.html?x=1#top", Navigation::kAllow},
      {"QUORVANTIDE://APP/", Navigation::kAllow},
      {"quorvantide://app.evil/", Navigation::kRefuse},
      {"quorvantide://user@app/", Navigation::kRefuse},
      {"quorvantide://app:80/", Navigation::kRefuse},
      {"quorvantide://other/", Navigation::kRefuse},
      {"quorvantide:app/", Navigation::kRefuse},
      {"https://ostrevale.com/notes", Navigation::kOpenOutside},
      {"http://example.org", Navigation::kOpenOutside},
      {"HTTPS://example.org/", Navigation::kOpenOutside},
      {"https:///nohost", Navigation::kRefuse},
      {"https://", Navigation::kRefuse},
      {"file:///etc/passwd", Navigation::kRefuse},
      {"about:blank", Navigation::kRefuse},
      {"data:text/html,<p>hi</p>", Navigation::kRefuse},
      {"javascript:alert(1)", Navigation::kRefuse},
      {"mailto:someone@example.org", Navigation::kRefuse},
      {"", Navigation::kRefuse},
      {"/relative", Navigation::kRefuse},
  };
  for (const Case& c : cases) {
    // Names the failing address, as all rows share one check.
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(ClassifyNavigation(c.uri), c.want);
  }
}

TEST(Navigation, ParsesPathAndQuery) {
  auto uri = ParseURI("quorvantide://app/__bridge/call?x=1#frag");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->scheme, "quorvantide");
  EXPECT_EQ(uri->authority, "app");
  EXPECT_EQ(uri->path, "/__bridge/call");
  // The fragment is cut off: "x=1#frag" leaves "x=1".
  EXPECT_EQ(uri->query, "x=1");
  // An empty path reads as "/", even with a query right after the host.
  EXPECT_EQ(ParseURI("quorvantide://app?q")->path, "/");
  EXPECT_EQ(PageURL("/"), "quorvantide://app/");
  // The missing leading slash is added; "/" above gains no second one.
  EXPECT_EQ(PageURL("index.html"), "quorvantide://app/index.html");
}

}  // namespace
}  // namespace webshell
