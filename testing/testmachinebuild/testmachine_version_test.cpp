// A test machine's release of any version: the build's window module with
// its version slot rewritten says that version when it is loaded, as the
// program's window shows and reports it; what does not fit is refused.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testmachinebuild/module_version.h"
#include "platform/testing/tempdir.h"
#include "programmsi/programmsi.h"

namespace {

namespace fs = std::filesystem;
using testmachinebuild::LoadedVersion;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TestMachineVersion, ARewrittenModuleSaysItsVersion) {
  platform::testing::TempDir dir;
  struct Case {
    const char* name;
    fs::path from;
    std::string version;  // empty: the build as it is
    std::string says;
  };
  const std::vector<Case> cases = {
      {"the build as built", QV_TESTMACHINE_MODULE, "", "1.4.0"},
      {"the next minor version", QV_TESTMACHINE_MODULE, "1.5.0", "1.5.0"},
      {"a longer version", QV_TESTMACHINE_MODULE, "10.20.300", "10.20.300"},
      {"the longest version that fits", QV_TESTMACHINE_MODULE, std::string(40, '7'), std::string(40, '7')},
      {"a pre-release", QV_TESTMACHINE_MODULE, "3.0.0-rc.1+build.7", "3.0.0-rc.1+build.7"},
  };
  int index = 0;
  for (const auto& c : cases) {
    fs::path module = c.from;
    if (!c.version.empty()) {
      module = dir / std::to_string(++index) / "libquorvantide-window.so";
      fs::create_directories(module.parent_path());
      auto written = programmsi::WriteModuleOfVersion(c.from, c.version, module);
      ASSERT_TRUE(written) << c.name << ": " << written.error().Message();
    }
    EXPECT_EQ(LoadedVersion(module), c.says) << c.name;
  }

  // A longer version rewritten to a shorter one leaves nothing of the
  // longer after it.
  const fs::path longer = dir / "longer/libquorvantide-window.so";
  const fs::path shorter = dir / "shorter/libquorvantide-window.so";
  fs::create_directories(longer.parent_path());
  fs::create_directories(shorter.parent_path());
  ASSERT_TRUE(programmsi::WriteModuleOfVersion(QV_TESTMACHINE_MODULE, "3.0.0-rc.1+build.7", longer));
  ASSERT_TRUE(programmsi::WriteModuleOfVersion(longer, "9.0.0", shorter));
  EXPECT_EQ(LoadedVersion(shorter), "9.0.0");
  // Only the slot changed: the rest of the file is the build's.
  const std::string built = ReadFile(QV_TESTMACHINE_MODULE);
  const std::string rewritten = ReadFile(shorter);
  ASSERT_EQ(rewritten.size(), built.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < built.size(); ++i) differing += built[i] != rewritten[i];
  EXPECT_GT(differing, 0u);
  EXPECT_LE(differing, 5u) << "\"1.4.0\" becomes \"9.0.0\"";
}

TEST(TestMachineVersion, RefusesWhatHasNoSlotForTheVersion) {
  platform::testing::TempDir dir;
  const std::string module = ReadFile(QV_TESTMACHINE_MODULE);
  dir.Write("none.so", "a library without a version slot");
  dir.Write("twice.so", module + module);
  // The marker at the file's end, with no room after it.
  dir.Write("cut.so", "QV-TESTMACHINE-VERSION:1.4.0");
  struct Case {
    const char* name;
    fs::path from;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"a version one byte too long", QV_TESTMACHINE_MODULE, std::string(41, '7')},
      {"an empty version", QV_TESTMACHINE_MODULE, ""},
      {"a version with a zero byte", QV_TESTMACHINE_MODULE, std::string("1.5.0\0x", 7)},
      {"a file with no slot", dir / "none.so", "1.5.0"},
      {"a file with two slots", dir / "twice.so", "1.5.0"},
      {"a slot cut off by the file's end", dir / "cut.so", "1.5.0"},
  };
  for (const auto& c : cases) {
    const fs::path out = dir / "out.so";
    auto written = programmsi::WriteModuleOfVersion(c.from, c.version, out);
    ASSERT_FALSE(written) << c.name;
    EXPECT_TRUE(errors::Is(written.error(), programmsi::ErrNoVersionSlot)) << c.name << ": "
                                                                            << written.error().Message();
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
}

}  // namespace
