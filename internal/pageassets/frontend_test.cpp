#include "pageassets/frontend.h"

#include <re2/re2.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pageassets {
namespace {

// The embedded table is what the page build produced: its document, and
// every script, style sheet and font that the document and the style sheets
// name, each under its own content type.
TEST(FrontendAssets, HoldTheBuiltPage) {
  const Files& files = frontendAssets();
  const File* index = files.Lookup("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<div id=\"app\"></div>"), std::string_view::npos);

  re2::RE2 reference(R"re((?:src|href)="/(assets/[^"]+)")re");
  re2::StringPiece input(index->bytes.data(), index->bytes.size());
  std::string path;
  int scripts = 0;
  while (re2::RE2::FindAndConsume(&input, reference, &path)) {
    SCOPED_TRACE(path);
    const File* f = files.Lookup("/" + path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->content_type, ContentType(path));
    if (path.ends_with(".js")) ++scripts;
  }
  EXPECT_GE(scripts, 1);

  int fonts = 0;
  for (const File& f : files.All()) {
    if (f.content_type != "text/css; charset=utf-8") continue;
    re2::RE2 font(R"re(url\(/(assets/[^)]+\.woff2)\))re");
    re2::StringPiece css(f.bytes.data(), f.bytes.size());
    while (re2::RE2::FindAndConsume(&css, font, &path)) {
      SCOPED_TRACE(path);
      const File* woff2 = files.Lookup("/" + path);
      ASSERT_NE(woff2, nullptr);
      EXPECT_EQ(woff2->content_type, "font/woff2");
      EXPECT_EQ(woff2->bytes.substr(0, 4), "wOF2");
      ++fonts;
    }
  }
  EXPECT_GE(fonts, 2) << "both typefaces are embedded";
}

// The fonts of the first view are asked for with the document, so that the
// list is not laid out while they are on their way (text waiting for its
// font is not drawn). Each preload names a font the style sheet uses, in
// the fetch mode fonts are fetched in, or it would be fetched twice.
TEST(FrontendAssets, DocumentPreloadsTheFirstViewFonts) {
  const Files& files = frontendAssets();
  const File* index = files.Lookup("/");
  ASSERT_NE(index, nullptr);
  std::string styles;
  for (const File& f : files.All()) {
    if (f.content_type == "text/css; charset=utf-8") styles += f.bytes;
  }
  re2::RE2 preload(R"re(<link rel="preload" href="/(assets/([a-z0-9-]+)-[A-Za-z0-9_-]{8}\.woff2)" as="font" type="font/woff2" crossorigin="">)re");
  re2::StringPiece input(index->bytes.data(), index->bytes.size());
  std::string path, family;
  std::vector<std::string> preloaded;
  while (re2::RE2::FindAndConsume(&input, preload, &path, &family)) {
    SCOPED_TRACE(path);
    const File* woff2 = files.Lookup("/" + path);
    ASSERT_NE(woff2, nullptr);
    EXPECT_EQ(woff2->bytes.substr(0, 4), "wOF2");
    EXPECT_NE(styles.find("url(/" + path + ")"), std::string::npos) << "the style sheet uses it";
    preloaded.push_back(family);
  }
  EXPECT_EQ(preloaded, (std::vector<std::string>{"schibsted-grotesk-latin-wght-normal", "commit-mono-latin-500-normal"}));
}

}  // namespace
}  // namespace pageassets
