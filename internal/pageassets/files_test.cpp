/*
 * Checks the content type lookup by name and the file lookup by request path, each with a table of
 * cases. Every case is traced by its input, so a failure names the one that broke.
 */
#include "pageassets/files.h"

#include <gtest/gtest.h>

namespace pageassets {
namespace {

TEST(ContentType, ByExtension) {
  struct Case {
    const char* name;
    const char* want;
  };
  // The last four names reach the fallback in different ways: an unlisted final extension (".gz",
  // not ".tar.gz"), no dot, a dot only in the folder name, and a leading dot.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-3f2a.js", "text/javascript; charset=utf-8"},
      {"assets/index-3f2a.css", "text/css; charset=utf-8"},
      {"assets/commit-mono-latin-400-normal.woff2", "font/woff2"},
      {"assets/commit-mono-latin-400-normal.woff", "font/woff"},
      {"icons/zevko.PNG", "image/png"},
      {"mark.svg", "image/svg+xml"},
      {"licenses/OFL.txt", "text/plain; charset=utf-8"},
      {"archive.tar.gz", "application/octet-stream"},
      {"no-extension", "application/octet-stream"},
      {"folder.js/file", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentType(c.name), c.want);
  }
}

TEST(Files, LookupIsExact) {
  Files files({
      File{"index.html", "text/html; charset=utf-8", "<html>"},
      File{"assets/app.js", "text/javascript; charset=utf-8", "js"},
  });
  struct Case {
    const char* path;
    const char* want;  // the file's bytes, or nullptr when not found
  };
  // Paths are not cleaned before the comparison: "/assets/../index.html" finds nothing although it
  // would resolve to a stored file.
  const Case cases[] = {
      {"/", "<html>"},
      {"/index.html", "<html>"},
      {"/assets/app.js", "js"},
      {"", nullptr},
      {"index.html", nullptr},
      {"//index.html", nullptr},
      {"/assets/../index.html", nullptr},
      {"/assets/", nullptr},
      {"/assets/app.js/", nullptr},
      {"/ASSETS/app.js", nullptr},
      {"/catalog-assets/0123", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const File* f = files.Lookup(c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(f, nullptr);
    } else {
      // This has to end the test on failure, since the next line dereferences f.
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->bytes, c.want);
    }
  }
}

}  // namespace
}  // namespace pageassets
