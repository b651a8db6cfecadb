// The program killed at every step of its change, on real packages: the
// machine keeps one product whole, and the next run finishes or undoes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>

#include "context/context.h"
#include "msiexecstandin/msiexecstandin.h"
#include "msiexecstandin/testing/exitcodes.h"
#include "msiexecmachine/fixture.h"
#include "msifixture/msifixture.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/servicemanager.h"
#include "platform/services.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"
#include "testsupport/processes.h"

namespace msiexecstandin {
namespace {

using namespace msiexecstandin::testcodes;

namespace fs = std::filesystem;

// The two versions have different product codes, so the upgrade replaces one product record with
// another. kNoSuchProduct matches neither: a run asked to remove it settles what was left and then
// ends with kExitUnknownProduct, changing nothing of its own.
constexpr const char* kV1 = "{11111111-ABCD-4321-9876-0123456789AB}";
constexpr const char* kV2 = "{22222222-ABCD-4321-9876-0123456789AB}";
constexpr const char* kNoSuchProduct = "{00000000-0000-0000-0000-000000000000}";
constexpr const char* kService = "OstrevaleZevko";

// The files of a version in the install folder, by path below it.
using Files = std::map<std::string, std::string>;

// Each version has a file the other lacks and its own daemon text, so a folder with files of both
// equals neither map. The daemon loops forever to keep its service running while the test looks at
// it.
const Files kFilesV1 = {{"zevko-daemon.exe", "#!/bin/sh\nwhile :; do sleep 0.1; done\n"}, {"one.txt", "one"}};
const Files kFilesV2 = {{"zevko-daemon.exe", "#!/bin/sh\n# two\nwhile :; do sleep 0.1; done\n"},
                        {"lib/two.txt", "two"}};

// Builds both packages once per test and gives the tests two verdicts on the machine, whole() and
// nothingInstalled(). Both look at files, product records, the service and the journal, since a
// cut-off change can leave any of them out of step with the others.
class ChangeTest : public msiexecmachine::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before the fixture is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(build(kV1, "1.0.0", kFilesV1, dir_ / "v1.msi"));
    ASSERT_TRUE(build(kV2, "2.0.0", kFilesV2, dir_ / "v2.msi"));
  }
  void TearDown() override {
    // The daemon never ends by itself, so a test that fails halfway would otherwise leave its
    // process running.
    if (platform::ReadServiceRecord(kService)) (void)platform::StopService(kService);
  }

  bool build(const std::string& code, const std::string& version, const Files& files, const fs::path& out) {
    msifixture::Package package;
    package.ProductCode = code;
    package.Version = version;
    package.Files.clear();
    for (const auto& [path, content] : files) {
      std::optional<msifixture::ServiceSpec> service;
      // The version goes into the service's arguments, which lets whole() tell from the record and
      // the live process which version is running.
      if (path == "zevko-daemon.exe") service = msifixture::ServiceSpec{kService, "", "--version " + version};
      package.Files.push_back({path, content, service});
    }
    auto built = authority_->Build(package, out);
    if (!built) ADD_FAILURE() << built.error().Message();
    return built.has_value();
  }

  fs::path folder() const { return dir_ / "root/opt/Ostrevale/Zevko"; }

  // What the install folder holds, by path below it; nullopt without one.
  std::optional<Files> installedFiles() const {
    // No folder and an empty folder stay distinct: the removal test accepts either after a kill,
    // while whole() matches neither.
    if (!fs::exists(folder())) return std::nullopt;
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(folder())) {
      if (entry.is_directory()) continue;
      std::ifstream in(entry.path());
      files[entry.path().lexically_relative(folder()).native()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  }

  // The product of that version is what the machine holds, and all of it:
  // its files and nothing else, its record alone, its service running its
  // program, no change left over.
  ::testing::AssertionResult whole(const char* code, const std::string& version, const Files& files) const {
    if (installedFiles() != files) return ::testing::AssertionFailure() << "the install folder is not " << version;
    auto products = platform::InstalledProducts();
    if (!products || products->size() != 1 || (*products)[0].productCode != code ||
        (*products)[0].version != version) {
      return ::testing::AssertionFailure() << "the records are not those of " << version;
    }
    auto service = platform::ReadServiceRecord(kService);
    if (!service || service->state != kServiceStateRunning ||
        service->binary_path != (folder() / "zevko-daemon.exe").native() ||
        service->arguments != std::vector<std::string>{"--version", version}) {
      return ::testing::AssertionFailure() << "the service is not that of " << version;
    }
    // The record can be right while a process of the other version still runs, so the command line
    // of the process itself is read too.
    const std::string args = testsupport::CommandLine(static_cast<pid_t>(service->process_id));
    if (args.find(version) == std::string::npos) {
      return ::testing::AssertionFailure() << "the service's process is not that of " << version << ": " << args;
    }
    // A journal that cannot be read turns into "x" and fails the check like one that is left; only
    // a successful read that finds none passes.
    if (platform::ReadInstallerJournal().value_or("x")) return ::testing::AssertionFailure() << "a journal is left";
    // The one entry allowed is the Ostrevale folder. Staging folders sit directly in Program
    // Files, so a forgotten one would make the count two.
    if (std::distance(fs::directory_iterator(dir_ / "root/opt"), fs::directory_iterator()) != 1) {
      return ::testing::AssertionFailure() << "something beside the product is left in Program Files";
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult nothingInstalled() const {
    if (fs::exists(dir_ / "root/opt/Ostrevale")) return ::testing::AssertionFailure() << "files are left";
    // The fallback is a list of one blank product, so records that cannot be read count as records
    // left.
    if (!platform::InstalledProducts().value_or(std::vector<platform::InstalledProduct>(1)).empty()) {
      return ::testing::AssertionFailure() << "records are left";
    }
    if (platform::ReadServiceRecord(kService)) return ::testing::AssertionFailure() << "the service is registered";
    if (platform::ReadInstallerJournal().value_or("x")) return ::testing::AssertionFailure() << "a journal is left";
    return ::testing::AssertionSuccess();
  }

};

// Which product a run killed after the step leaves once the next run has
// finished or undone its change.
struct Kill {
  const char* step;
  bool finished;
};

// "committed" is the turning point: a run killed before it is undone by the next, and from it on
// the change is finished. This mirrors the phase RecoverChange reads from the journal.
const Kill kKills[] = {
    {"journaled", false}, {"stopped", false},  {"carried", false},      {"switched", false}, {"started", false},
    {"recorded", false},  {"committed", true}, {"forgotten", true},     {"unregistered", true}, {"cleaned", true},
};

TEST_F(ChangeTest, AnUpgradeKilledAtAnyStepLeavesOneVersionWholeAndTheNextRunSettlesIt) {
  for (const auto& kill : kKills) {
    SCOPED_TRACE(kill.step);
    ASSERT_EQ(run({"/i", (dir_ / "v1.msi").native()}), kExitSuccess) << output_;
    ASSERT_TRUE(whole(kV1, "1.0.0", kFilesV1));

    EXPECT_EQ(run({"/i", (dir_ / "v2.msi").native()}, kill.step), kExitInstallFailure) << output_;
    auto files = installedFiles();
    // This looks at the folder before any recovery has run. The staged tree is exchanged with the
    // install folder in one rename, so even now no mix of versions may show.
    EXPECT_TRUE(files == kFilesV1 || files == kFilesV2) << "the install folder holds one version whole";

    // The next run, whatever it is asked, settles the change first.
    EXPECT_EQ(run({"/x", kNoSuchProduct}), kExitUnknownProduct) << output_;
    if (kill.finished) {
      EXPECT_TRUE(whole(kV2, "2.0.0", kFilesV2));
    } else {
      EXPECT_TRUE(whole(kV1, "1.0.0", kFilesV1));
    }
    // All steps share one machine, so each round has to leave it empty for the next install.
    EXPECT_EQ(run({"/x", kill.finished ? kV2 : kV1}), kExitSuccess) << output_;
    EXPECT_TRUE(nothingInstalled());
  }
}

TEST_F(ChangeTest, ARemovalKilledAtAnyStepLeavesTheProductWholeOrNothing) {
  for (const auto& kill : kKills) {
    SCOPED_TRACE(kill.step);
    ASSERT_EQ(run({"/i", (dir_ / "v1.msi").native()}), kExitSuccess) << output_;

    EXPECT_EQ(run({"/x", kV1}, kill.step), kExitInstallFailure) << output_;
    auto files = installedFiles();
    // An empty map is allowed beside a missing folder, because a removal moves the files out first
    // and the emptied folders go only when it is finished.
    EXPECT_TRUE(!files || files->empty() || files == kFilesV1) << "the files are all there or none";

    EXPECT_EQ(run({"/x", kNoSuchProduct}), kExitUnknownProduct) << output_;
    if (kill.finished) {
      EXPECT_TRUE(nothingInstalled());
    } else {
      EXPECT_TRUE(whole(kV1, "1.0.0", kFilesV1));
      // An undone removal leaves the product installed, so it is removed again here; a finished
      // one has already emptied the machine.
      EXPECT_EQ(run({"/x", kV1}), kExitSuccess) << output_;
      EXPECT_TRUE(nothingInstalled());
    }
  }
}

// A removal cut off before it forgot the product, its journal then
// damaged: the journal is set aside and the product is what its record
// shows, whole, its service running again.
TEST_F(ChangeTest, ARemovalCutOffWithItsJournalDamagedIsSettledAsRecorded) {
  const fs::path journal = dir_ / "root/var/lib/quorvantide-machine/installer/change.json";
  // At these steps the product's record still stands, and settling without a journal has nothing
  // else to go by.
  for (const char* step : {"stopped", "carried", "switched", "started"}) {
    SCOPED_TRACE(step);
    ASSERT_EQ(run({"/i", (dir_ / "v1.msi").native()}), kExitSuccess) << output_;
    EXPECT_EQ(run({"/x", kV1}, step), kExitInstallFailure) << output_;
    std::string bytes;
    {
      std::ifstream in(journal);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Without this, a run that left no journal would go on to test an empty file instead of a
    // damaged one.
    ASSERT_FALSE(bytes.empty());
    // Half of the text lacks the closing brace of its JSON object, so ParseChange fails and
    // stoppedChange sets the journal aside.
    std::ofstream(journal, std::ios::trunc) << bytes.substr(0, bytes.size() / 2);

    EXPECT_EQ(run({"/x", kNoSuchProduct}), kExitUnknownProduct) << output_;
    // The report has to name the kept file, so that an administrator can find it.
    EXPECT_NE(output_.find((journal.native() + ".unreadable-")), std::string::npos) << output_;
    EXPECT_TRUE(whole(kV1, "1.0.0", kFilesV1));
    EXPECT_EQ(run({"/x", kV1}), kExitSuccess) << output_;
    EXPECT_TRUE(nothingInstalled());
  }
}

}  // namespace
}  // namespace msiexecstandin
