/*
 * Runs OwnFolders over a table of file lists and compares the folders it returns. The paths are
 * only text, so "/pf" need not exist.
 */
#include "msiexecstandin/layout.h"

#include <gtest/gtest.h>

namespace msiexecstandin::detail {
namespace {

// The rows cover grouping, narrowing and merging. "Ostrevale Two" checks that a shared name prefix
// does not merge two makers, while readme.txt pulls Zevko's group up into "/pf/Ostrevale".
TEST(OwnFoldersTest, EachProductFolderOfTheMakerIsItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> folders;
  } cases[] = {
      {"no files", {}, {}},
      {"one folder", {"/pf/Ostrevale/Zevko/zevko.exe", "/pf/Ostrevale/Zevko/bin/tool.exe"}, {"/pf/Ostrevale/Zevko"}},
      {"deeper than the product's folder", {"/pf/Ostrevale/Zevko/bin/a.exe", "/pf/Ostrevale/Zevko/bin/b.dll"},
       {"/pf/Ostrevale/Zevko/bin"}},
      {"beside its own folder, under the maker's",
       {"/pf/Ostrevale/Quorvantide/Quorvantide.exe", "/pf/Ostrevale/libexec/quorvantide-window",
        "/pf/Ostrevale/lib/libquorvantide-window.so"},
       {"/pf/Ostrevale/Quorvantide", "/pf/Ostrevale/lib", "/pf/Ostrevale/libexec"}},
      {"two makers", {"/pf/Ostrevale/Zevko/z.exe", "/pf/Common Files/Ostrevale/shared.dll"},
       {"/pf/Common Files/Ostrevale", "/pf/Ostrevale/Zevko"}},
      {"a file directly in the maker's folder takes it whole",
       {"/pf/Ostrevale Two/X/x.exe", "/pf/Ostrevale/Zevko/z.exe", "/pf/Ostrevale/readme.txt"},
       {"/pf/Ostrevale", "/pf/Ostrevale Two/X"}},
      {"a file directly in Program Files", {"/pf/x.exe", "/pf/Ostrevale/Zevko/z.exe"}, {"/pf"}},
  };
  // Vector equality also checks the order, so expected folders must be listed sorted. A failing
  // row prints its name and the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(OwnFolders(c.files, "/pf"), c.folders) << c.name;
}

}  // namespace
}  // namespace msiexecstandin::detail
