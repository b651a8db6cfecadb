// The package swapped while the outside check runs, on the real file
// system with the real custody steps: each swap ends the transaction before
// msiexec, and nothing is committed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/knownfolders.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"
#include "zevkoinstall/privatedirs.h"
#include "zevkoinstall/steps.h"
#include "zevkoinstall/testing/fakes.h"

namespace zevkoinstall {
namespace {

using detail::Path;

// 65536 equal bytes, so cutting the file to 100 bytes or writing "X" at offset 10 is a real
// change, and a second file with the same content is easy to make.
const std::string kSwapPackage(64 * 1024, 'z');

// Fills the installer's Runner; both steps that receive a Runner are replaced below, so its empty
// output decides nothing.
class UnusedSwapRunner final : public Runner {
 public:
  errors::Result<std::string> Run(const context::Context&, const std::string&,
                                  const std::vector<std::string>&) override {
    return std::string();
  }
};

// Writes a file of the user, owner-only.
void WriteFile(const Path& path, const std::string& bytes) {
  // The mode counts only when the file is created. A failed assertion leaves this helper but not
  // its caller, which is why the swaps assert their own later calls.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct SwapCase {
  const char* name;
  // Runs while the package is checked: the path, the transaction folder.
  std::function<void(const Path& pkg, const Path& tx)> swap;
  // The full message, so that a case also pins which check noticed the swap, not just that one
  // did.
  std::string error;
};

TEST(PackageSwap, EverySwapDuringTheCheckEndsBeforeMsiexecAndCommitsNothing) {
  const std::vector<SwapCase> cases = {
      {"replaced by another file",
       [](const Path& pkg, const Path&) {
         // The new file holds the same bytes as the signed package, so a digest could not tell
         // them apart; the change of file itself must be noticed.
         Path other = pkg.parent_path() / "other.msi";
         WriteFile(other, kSwapPackage);
         ::chmod(other.c_str(), 0400);
         // rename replaces the name in one step, so the package path is not missing at any moment.
         ASSERT_EQ(::rename(other.c_str(), pkg.c_str()), 0);
       },
       "zevkoinstall: Zevko package changed during verification"},
      {"truncated",
       [](const Path& pkg, const Path&) {
         ::chmod(pkg.c_str(), 0600);
         // Same file, new size: 65536 bytes become 100.
         ASSERT_EQ(::truncate(pkg.c_str(), 100), 0);
         ::chmod(pkg.c_str(), 0400);
       },
       "zevkoinstall: Zevko package changed during verification"},
      {"rewritten in place",
       [](const Path& pkg, const Path&) {
         ::chmod(pkg.c_str(), 0600);
         int fd = ::open(pkg.c_str(), O_WRONLY | O_CLOEXEC);
         // One byte changes and both the file and its size stay the same, so this case expects the
         // digest error of the re-authentication instead of the "changed" error.
         ASSERT_EQ(::pwrite(fd, "X", 1, 10), 1);
         ::close(fd);
         ::chmod(pkg.c_str(), 0400);
       },
       "zevkoinstall: re-authenticate Zevko package: hubupdate: artifact digest verification failed"},
      {"hard-linked",
       [](const Path& pkg, const Path& tx) { ASSERT_EQ(::link(pkg.c_str(), (tx / "second").c_str()), 0); },
       "zevkoinstall: package identity is unsafe"},
      {"re-linked to a copy",
       [](const Path& pkg, const Path& tx) {
         // The copy lies outside the transaction folder, and the package path becomes a symbolic
         // link to it. Equal bytes behind the link must not help.
         Path copy = tx.parent_path() / "copy.msi";
         WriteFile(copy, kSwapPackage);
         ::unlink(pkg.c_str());
         ASSERT_EQ(::symlink(copy.c_str(), pkg.c_str()), 0);
       },
       "zevkoinstall: package identity is unsafe"},
      {"folder swapped for a link",
       [](const Path&, const Path& tx) {
         // The folder moves to a sibling name and its old name becomes a link to it. The old path
         // still leads to the very same package file, so the path itself has to be checked.
         Path moved = tx.parent_path() / (tx.filename().string() + "-moved");
         ASSERT_EQ(::rename(tx.c_str(), moved.c_str()), 0);
         ASSERT_EQ(::symlink(moved.c_str(), tx.c_str()), 0);
       },
       "zevkoinstall: package path no longer names the verified package"},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir root;
    // Points the known folders at the temporary root. Declared after root, it is destroyed first,
    // so the folders are not redirected to a directory already removed.
    platform::testing::ScopedKnownFolders folders(
        [&](platform::KnownFolder) -> errors::Result<std::filesystem::path> { return root.path(); });
    auto dirs = PrepareInstallDirectories();
    ASSERT_TRUE(dirs) << dirs.error().Message();

    auto resolver = std::make_shared<testing::FakeResolver>();
    // Signed over the bytes the fetcher will write, so the transaction has no reason to fail
    // before the swap.
    resolver->answer = testing::SignedRelease(kSwapPackage);
    auto fetcher = std::make_shared<testing::FakeFetcher>();
    fetcher->bytes = kSwapPackage;
    Installer installer;
    installer.Resolver = resolver;
    installer.Fetcher = fetcher;
    installer.Runner = std::make_shared<UnusedSwapRunner>();
    installer.LockPath = dirs->stateDir / "install.lock";

    // A copy of the real table; just the two steps that would start Windows programs are replaced,
    // and custody, locking and snapshots stay real.
    detail::Steps steps = detail::DefaultSteps();
    const Path tx = dirs->transactionDir;
    steps.verifyNativePackageFor = [&](const context::Context&, Runner&, const PackageIdentity&, const Path& pkg,
                                       const std::string&) -> errors::Result<void> {
      // Swaps at the moment the outside check would be running, then reports success, so the
      // failure has to come from the steps around it.
      c.swap(pkg, tx);
      return errors::Ok();
    };
    int msiexecRuns = 0;
    steps.installNativePackageFor = [&](auto&&...) -> errors::Result<void> {
      ++msiexecRuns;
      return errors::Ok();
    };
    auto result = detail::install(installer, context::Context::Background(), tx, steps);
    ASSERT_FALSE(result) << "the swap went unnoticed";
    EXPECT_EQ(result.error().Message(), c.error);
    EXPECT_EQ(msiexecRuns, 0);
    // A commit here would record a release whose package was not installed.
    EXPECT_TRUE(resolver->commits.empty());
    dirs->cleanup();
  }
}

}  // namespace
}  // namespace zevkoinstall
