// The machine's settings file, as the window testbed writes it and the test
// machine's build of the window reads it: exact bytes, every section back
// in the construction, and a refused file changing nothing.
#include "testmachine_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/tempdir.h"
#include "zevkoinstall/zevkoinstall.h"

namespace testmachinebuild {
namespace {

namespace fs = std::filesystem;
using Options = quorvantide::ConstructionOptions;

// The length is given because a string made from the bare pointer would end at the zero byte and
// keep one byte of the three.
const std::string kBinaryKey("\x12\x00\xff", 3);

// Sets every section, with a port of its own for each server (40001, 40002, 40003), so that a
// value read into the wrong section shows.
Options MachineOptions() {
  Options options;
  gui::InstallSettings zevko;
  zevko.releaseServerBaseURL = "https://127.0.0.1:40001";
  zevko.zevkoChannel = "beta";
  // Keys are bytes, a zero byte among them.
  zevko.trustAnchors = hubupdate::TrustAnchors{{"release-test-v1", kBinaryKey}, {"saxel-test-v1", "KEY-B"}};
  zevko.hubVersion = "1.0.0";
  zevko.extraCAPEM = "RELEASES-CA\n";
  auto runner = std::make_shared<zevkoinstall::ExecRunner>();
  runner->Trust.caFile = "/m/releases/authorities.pem";
  zevko.runner = runner;
  options.zevkoReleases = zevko;
  options.appEntryPointTrust = msipackage::Trust{.caFile = "/m/releases/authorities.pem"};
  options.productCatalogHost = Options::ProductCatalogHost{
      .baseURL = "https://127.0.0.1:40002", .keys = {{"catalog-test-v1", "KEY-C"}}, .extraCAPEM = "CATALOG-CA\n"};
  // The keys and startedExecutable are filled in on purpose: the comparison with kWritten fails if
  // the writer ever lets them into the file.
  options.selfUpdateReleases = Options::SelfUpdateReleases{
      .baseURL = "https://127.0.0.1:40003", .keys = {{"not-written", "KEY-D"}}, .extraCAPEM = "PROGRAM-CA\n",
      .startedExecutable = "/not/written"};
  return options;
}

// In a raw string the \n inside a value is a backslash and an n, as JSON escapes a line end; the
// last line break is the one the writer adds. Keys are the hexadecimal of their bytes: "KEY-B" is
// 4b 45 59 2d 42. Sections stand in the order the writer adds them, not sorted by name.
constexpr const char* kWritten = R"({
  "zevko_releases": {
    "base_url": "https://127.0.0.1:40001",
    "channel": "beta",
    "hub_version": "1.0.0",
    "trust_anchors": {
      "release-test-v1": "1200ff",
      "saxel-test-v1": "4b45592d42"
    },
    "extra_ca_pem": "RELEASES-CA\n",
    "package_ca_file": "/m/releases/authorities.pem"
  },
  "app_entry_point_ca_file": "/m/releases/authorities.pem",
  "product_catalog_host": {
    "base_url": "https://127.0.0.1:40002",
    "trusted_keys": {
      "catalog-test-v1": "4b45592d43"
    },
    "extra_ca_pem": "CATALOG-CA\n"
  },
  "program_releases": {
    "base_url": "https://127.0.0.1:40003",
    "extra_ca_pem": "PROGRAM-CA\n"
  }
}
)";

TEST(TestMachineSettings, EverySectionComesBackFromTheFile) {
  platform::testing::TempDir dir;
  const fs::path file = dir / "settings.json";
  ASSERT_TRUE(WriteTestMachineSettings(file, MachineOptions()));
  // Compared as text before anything is read back, since a wrong key name used alike by writer and
  // reader would survive the round trip unnoticed.
  EXPECT_EQ(dir.Read("settings.json"), kWritten);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the desktop user's program reads it";

  // The build's own key of the program channel stays.
  Options read;
  // Stands for what a build sets before it reads the file: a key of its own and no server yet.
  read.selfUpdateReleases = Options::SelfUpdateReleases{
      .baseURL = "", .keys = {{"build-key", "KEY-E"}}, .extraCAPEM = "", .startedExecutable = ""};
  auto ok = ReadTestMachineSettings(file, read);
  ASSERT_TRUE(ok) << ok.error().Message();

  ASSERT_TRUE(read.zevkoReleases);
  EXPECT_EQ(read.zevkoReleases->releaseServerBaseURL, "https://127.0.0.1:40001");
  EXPECT_EQ(read.zevkoReleases->zevkoChannel, "beta");
  EXPECT_EQ(read.zevkoReleases->hubVersion, "1.0.0");
  // The zero byte has to survive the way through "1200ff" and back.
  EXPECT_EQ(read.zevkoReleases->trustAnchors,
            (hubupdate::TrustAnchors{{"release-test-v1", kBinaryKey}, {"saxel-test-v1", "KEY-B"}}));
  EXPECT_EQ(read.zevkoReleases->extraCAPEM, "RELEASES-CA\n");
  // The options hold the runner by a more general type, so the cast also proves which kind the
  // reader made.
  auto runner = std::dynamic_pointer_cast<zevkoinstall::ExecRunner>(read.zevkoReleases->runner);
  ASSERT_TRUE(runner) << "Zevko's packages are proven by the process runner";
  EXPECT_EQ(runner->Trust.caFile, "/m/releases/authorities.pem");

  ASSERT_TRUE(read.appEntryPointTrust);
  EXPECT_EQ(read.appEntryPointTrust->caFile, "/m/releases/authorities.pem");

  ASSERT_TRUE(read.productCatalogHost);
  EXPECT_EQ(read.productCatalogHost->baseURL, "https://127.0.0.1:40002");
  EXPECT_EQ(read.productCatalogHost->keys, (seam::productcatalog::TrustedKeys{{"catalog-test-v1", "KEY-C"}}));
  EXPECT_EQ(read.productCatalogHost->extraCAPEM, "CATALOG-CA\n");

  ASSERT_TRUE(read.selfUpdateReleases);
  EXPECT_EQ(read.selfUpdateReleases->baseURL, "https://127.0.0.1:40003");
  EXPECT_EQ(read.selfUpdateReleases->extraCAPEM, "PROGRAM-CA\n");
  // Exactly the reader's own key: "build-key" is not lost to the merge, and the writer's
  // "not-written" does not arrive.
  EXPECT_EQ(read.selfUpdateReleases->keys, (appupdate::TrustKeys{{"build-key", "KEY-E"}}));
  EXPECT_EQ(read.selfUpdateReleases->startedExecutable, "");
}

// Unset sections have to be absent from the file, not written as null or empty, and reading must
// not create them.
TEST(TestMachineSettings, AMachineWithoutASectionLeavesItAsItWas) {
  platform::testing::TempDir dir;
  Options only;
  only.appEntryPointTrust = msipackage::Trust{.caFile = "/m/apps.pem"};
  ASSERT_TRUE(WriteTestMachineSettings(dir / "settings.json", only));
  EXPECT_EQ(dir.Read("settings.json"), "{\n  \"app_entry_point_ca_file\": \"/m/apps.pem\"\n}\n");

  Options read;
  ASSERT_TRUE(ReadTestMachineSettings(dir / "settings.json", read));
  // Unset, rather than set with empty fields, so the construction can still tell that the machine
  // named none.
  EXPECT_FALSE(read.zevkoReleases);
  EXPECT_FALSE(read.productCatalogHost);
  EXPECT_FALSE(read.selfUpdateReleases);
  ASSERT_TRUE(read.appEntryPointTrust);
  EXPECT_EQ(read.appEntryPointTrust->caFile, "/m/apps.pem");
}

// Each row is a record refused at some stage, from opening the file to decoding a key, and the
// same checks follow for all of them.
TEST(TestMachineSettings, ARefusedFileChangesNothing) {
  platform::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file at all
  };
  // In "a number for a text" Decode has already taken the entry point trust when it meets 443, so
  // that row fails if the reader decodes straight into the caller's options. A key given twice can
  // no longer be seen in a parsed object, so its refusal has to come from the parser. A null
  // record is refused, although a null section counts as absent.
  const std::vector<Case> cases = {
      {"no file", ""},
      {"not an object", "[]"},
      {"null", "null"},
      {"an unknown section", R"({"zevko_release": {}})"},
      {"an unknown key in a section", R"({"program_releases": {"base_url": "https://x", "keys": {}}})"},
      {"a key twice", R"({"program_releases": {"base_url": "https://x", "base_url": "https://y"}})"},
      {"a number for a text",
       R"({"app_entry_point_ca_file": "/m/apps.pem", "product_catalog_host": {"base_url": 443}})"},
      {"a key that is no text", R"({"zevko_releases": {"trust_anchors": {"release-test-v1": 1}}})"},
      {"a key that is no hexadecimal text",
       R"({"product_catalog_host": {"trusted_keys": {"catalog-test-v1": "KEY"}}})"},
      {"a section that is no object", R"({"app_entry_point_ca_file": "/m/apps.pem", "zevko_releases": "x"})"},
      {"content after the record", R"({"app_entry_point_ca_file": "/m/apps.pem"} {})"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / "settings.json";
    // Clears the file of the row before, so that a row with empty bytes really has none; removing
    // a file that is not there is no error.
    fs::remove(file);
    if (!c.bytes.empty()) dir.Write("settings.json", c.bytes);
    Options read;
    // A value set beforehand shows that a refusal neither clears nor overwrites what the caller
    // had.
    read.selfUpdateReleases =
        Options::SelfUpdateReleases{.baseURL = "https://kept", .keys = {}, .extraCAPEM = "", .startedExecutable = ""};
    auto ok = ReadTestMachineSettings(file, read);
    ASSERT_FALSE(ok) << c.name;
    // The sentinel has to be found through the wrapping, whichever step failed.
    EXPECT_TRUE(errors::Is(ok.error(), ErrTestMachineSettings)) << c.name << ": " << ok.error().Message();
    EXPECT_FALSE(read.appEntryPointTrust) << c.name;
    EXPECT_FALSE(read.zevkoReleases) << c.name;
    EXPECT_FALSE(read.productCatalogHost) << c.name;
    // Asserted, not expected, because the next line dereferences it.
    ASSERT_TRUE(read.selfUpdateReleases) << c.name;
    EXPECT_EQ(read.selfUpdateReleases->baseURL, "https://kept") << c.name;
  }

  // A link in place of the file is not followed.
  dir.Write("elsewhere.json", "{\"app_entry_point_ca_file\": \"/m/apps.pem\"}");
  // The last row left its file here, and create_symlink fails on a path that exists.
  fs::remove(dir / "settings.json");
  // The target holds a record that would be accepted by itself, so the refusal can come from the
  // link alone.
  fs::create_symlink(dir / "elsewhere.json", dir / "settings.json");
  Options read;
  auto ok = ReadTestMachineSettings(dir / "settings.json", read);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(errors::Is(ok.error(), ErrTestMachineSettings));
  EXPECT_FALSE(read.appEntryPointTrust);
}

}  // namespace
}  // namespace testmachinebuild
