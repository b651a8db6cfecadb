// The places formed under Program Files, and whom the program is started
// for when no signed-in user holds the transaction.
#include "platformsteps/installed_paths.h"

#include <gtest/gtest.h>

#include "platform/knownfolders.h"
#include "platformsteps/transaction_root.h"

namespace platformsteps {
namespace {

namespace fs = std::filesystem;

// Replaces the known-folder lookup with a fixed result for one test and puts the earlier table
// back afterwards. The result is the same whichever folder is asked for.
class ProgramFilesAt : public ::testing::Test {
 protected:
  void Use(errors::Result<fs::path> folder) {
    auto previous = platform::SetKnownFolders([folder](platform::KnownFolder) { return folder; });
    // A later Use in the same test is handed the table an earlier Use set, so a table already
    // saved is not overwritten.
    if (!saved_) saved_ = previous;
  }
  void TearDown() override {
    if (saved_) platform::SetKnownFolders(saved_);
  }
  platform::KnownFolderTable saved_;
};

TEST_F(ProgramFilesAt, TheProtectedCopyOnlyForAnMsiWithAWellFormedIdentifier) {
  Use(fs::path("/m/opt"));
  // The kind is compared with its case, so "MSI" is refused like "dmg". The identifiers of 31 and
  // 33 digits stand on either side of the one accepted length.
  const struct {
    const char* kind;
    const char* id;
    const char* path;  // empty: refused
  } cases[] = {
      {"msi", "0123456789abcdef0123456789abcdef", "/m/opt/Ostrevale/.Quorvantide-update-0123456789abcdef0123456789abcdef.msi"},
      {"dmg", "0123456789abcdef0123456789abcdef", ""},
      {"MSI", "0123456789abcdef0123456789abcdef", ""},
      {"msi", "0123456789ABCDEF0123456789abcdef", ""},
      {"msi", "0123456789abcdef0123456789abcde", ""},
      {"msi", "0123456789abcdef0123456789abcdef0", ""},
      {"msi", "../../../../../../tmp/x/0123456", ""},
      {"msi", "", ""},
  };
  for (const auto& c : cases) {
    appupdate::Transaction t;
    t.artifactKind = c.kind;
    t.id = c.id;
    auto path = ProtectedArtifactPath(&t);
    if (std::string(c.path).empty()) {
      ASSERT_FALSE(path) << c.kind << " " << c.id;
      EXPECT_EQ(path.error().Message(), "quorvantide-updater: invalid Windows protected artifact");
    } else {
      ASSERT_TRUE(path) << path.error().Message();
      EXPECT_EQ(*path, c.path);
    }
  }
  // The null test comes before the transaction's fields are read, so a null pointer gives the same
  // error as a malformed transaction.
  auto none = ProtectedArtifactPath(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrInvalidProtectedArtifact);
}

TEST_F(ProgramFilesAt, TheInstalledProgramAndNoFolder) {
  Use(fs::path("/m/opt"));
  EXPECT_EQ(InstalledProgramPath().value(), "/m/opt/Ostrevale/Quorvantide/Quorvantide.exe");
  // A well-formed transaction, so that the failures below can come from the folder alone.
  appupdate::Transaction t;
  t.artifactKind = "msi";
  t.id = "0123456789abcdef0123456789abcdef";
  // A failed lookup and an empty path must look the same to the caller: the lookup's own "none" is
  // replaced by the updater's error.
  for (auto folder : {errors::Result<fs::path>(errors::New("none")), errors::Result<fs::path>(fs::path())}) {
    Use(folder);
    for (auto path : {InstalledProgramPath(), ProtectedArtifactPath(&t)}) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().Message(), "quorvantide-updater: official installation path is unavailable");
    }
  }
}

// What a killed updater may leave there is removed by name: only copies.
TEST(ProtectedArtifactName, OnlyTheCopiesOfWellFormedTransactions) {
  // The row ending in "0.ms" has the right total length, 20 + 33 + 3 = 56, so the length test
  // passes it and the suffix test must refuse it. "." and "libexec" are shorter than the prefix
  // and fall at the length test.
  const struct {
    const char* name;
    bool copy;
  } cases[] = {
      {".Quorvantide-update-0123456789abcdef0123456789abcdef.msi", true},
      {".Quorvantide-update-0123456789ABCDEF0123456789abcdef.msi", false},
      {".Quorvantide-update-0123456789abcdef0123456789abcde.msi", false},
      {".Quorvantide-update-0123456789abcdef0123456789abcdef.msi.log", false},
      {"Quorvantide-update-0123456789abcdef0123456789abcdef.msi", false},
      {".Quorvantide-update-0123456789abcdef0123456789abcdef0.ms", false},
      {"Quorvantide", false},
      {"libexec", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProtectedArtifactName(c.name), c.copy) << c.name;
}

TEST(PkexecDesktopUser, TheUserPkexecNamesAsTheirSessionHasThemElseFromTheUserDatabase) {
  // The session's environment differs from what the user database would give, which shows below
  // which of the two sources was used.
  const std::vector<DesktopProfile> sessions = {
      {1000, 1000, "/home/ann/.config", {"HOME=/home/ann", "DISPLAY=:7"}},
  };
  auto ann = PkexecDesktopUser(sessions, "1000");
  ASSERT_TRUE(ann) << ann.error().Message();
  EXPECT_EQ(ann->environment, (std::vector<std::string>{"HOME=/home/ann", "DISPLAY=:7"}));

  // 65534 is in no session, so the profile comes from the user database and has no DISPLAY. The
  // expected values rest on the machine having the account "nobody" with the home /nonexistent.
  auto nobody = PkexecDesktopUser(sessions, "65534");
  ASSERT_TRUE(nobody) << nobody.error().Message();
  EXPECT_EQ(nobody->uid, 65534u);
  EXPECT_EQ(nobody->gid, 65534u);
  EXPECT_EQ(nobody->roaming, "/nonexistent/.config");
  EXPECT_EQ(nobody->environment, (std::vector<std::string>{"HOME=/nonexistent", "USER=nobody",
                                                           "PATH=/usr/local/bin:/usr/bin:/bin",
                                                           "XDG_RUNTIME_DIR=/run/user/65534"}));

  // "1000x" and " 1000" must not be read as 1000, although a session of that user exists. "0" is
  // root, and 4000000000 fits a 32-bit uid but is expected to have no account.
  for (const char* named : {static_cast<const char*>(nullptr), "", "0", "-1", "1000x", " 1000", "4000000000"}) {
    auto none = PkexecDesktopUser(sessions, named);
    // Streaming a null char pointer is undefined, so the unset case is printed by a name of its
    // own.
    ASSERT_FALSE(none) << (named ? named : "(unset)");
    EXPECT_EQ(none.error().Message(), "quorvantide-updater: no desktop user to start Quorvantide for");
  }
}

}  // namespace
}  // namespace platformsteps
