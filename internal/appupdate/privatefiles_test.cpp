/*
 * Runs the private folder and file functions against real folders, links and files in a temporary
 * directory. The fixture gives each test an empty 0700 folder and clears the process-wide
 * transaction owner afterwards. ScopedTable swaps calls of the private-file table to show states
 * that are hard to produce on disk, such as a new file with a second link. Cases that need a
 * foreign owner run only as root, and tests that change the umask or the working folder restore it
 * before they assert.
 */
#include "appupdate/privatefiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appupdate/privatesecurity.h"
#include "platform/syserror.h"
#include "platform/testing/privatefile_seam.h"
#include "platform/testing/tempdir.h"

namespace {

namespace fs = std::filesystem;

bool IsRoot() { return ::geteuid() == 0; }

// lstat reports the entry itself, not a link's target. The mask keeps the set-id and sticky bits,
// so a comparison with 0700 also fails if one of those is set.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void MakeFolder(const fs::path& p, mode_t mode = 0700) {
  fs::create_directories(p);
  // create_directories is subject to the umask, so the mode is set explicitly. Only the last
  // folder gets it; parents made on the way keep their default mode.
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

void WriteFile(const fs::path& p, const std::string& content, mode_t mode = 0600) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  // The mode given to open is cut by the umask and ignored for a file that already exists; chmod
  // makes 0644 really 0644.
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// A file that cannot be opened reads as an empty string, so callers compare with content that is
// not empty.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the private-file table for one test.
class ScopedTable {
 public:
  // Starts from the real Linux table, so calls that change leaves alone still look at the real
  // file. The table in force before is kept and put back by the destructor, also when an assertion
  // ends the test early.
  explicit ScopedTable(const std::function<void(platform::PrivateFileCalls&)>& change) {
    platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
    change(table);
    previous_ = platform::testing::SetPrivateFileCalls(std::move(table));
  }
  ~ScopedTable() { platform::testing::SetPrivateFileCalls(std::move(previous_)); }

 private:
  platform::PrivateFileCalls previous_;
};

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override { root_ = dir_.path() / "state"; MakeFolder(root_); }
  // An owner left set would make files of that account pass as private in later tests.
  void TearDown() override { appupdate::setTransactionOwner(""); }
  platform::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(PrivateFiles, ALinkOrAFileAnywhereOnTheHeldPathIsRefused) {
  MakeFolder(root_ / "real/inner");
  fs::create_directory_symlink(root_ / "real", dir_.path() / "linked-root");
  fs::create_directory_symlink(root_ / "real", root_ / "linked-middle");
  fs::create_directory_symlink(root_ / "real/inner", root_ / "real/linked-leaf");
  WriteFile(root_ / "real/file", "x");
  // The first three paths fail on a link, the last two on a plain file where a folder is needed.
  // Both kinds must give the same error.
  const std::vector<fs::path> refused = {
      dir_.path() / "linked-root/inner",  // a link near the root
      root_ / "linked-middle/inner",      // in the middle
      root_ / "real/linked-leaf",         // the folder itself, pointing to a private folder
      root_ / "real/file",                // no folder
      root_ / "real/file/below",
  };
  for (const fs::path& p : refused) {
    // With create set, a link must be refused too, not followed or replaced.
    for (bool create : {false, true}) {
      auto held = appupdate::holdPrivateParents(p, create);
      ASSERT_FALSE(held) << p;
      EXPECT_TRUE(errors::Is(held.error(), appupdate::errUpdateDirectoryLinked)) << p << ": " << held.error().Message();
      EXPECT_EQ(held.error().Message(), "appupdate: update directory is a link or not a directory");
    }
    auto made = appupdate::makePrivateDirectory(p / "x");
    ASSERT_FALSE(made);
    EXPECT_TRUE(errors::Is(made.error(), appupdate::errUpdateDirectoryLinked)) << p;
    auto file = appupdate::createPrivateFile(p / "transaction.json");
    ASSERT_FALSE(file);
    EXPECT_TRUE(errors::Is(file.error(), appupdate::errUpdateDirectoryLinked)) << p;
  }
  // The three linked paths all lead to real/inner, so this one check would show a folder made
  // through any of them.
  EXPECT_FALSE(fs::exists(root_ / "real/inner/x")) << "nothing made through a link";
}

TEST_F(PrivateFiles, HoldsEveryFolderFromTheRootAndNeedsALocalVolume) {
  MakeFolder(root_ / "a/b");
  // The dots are folded before any folder is opened, so the chain ends at a/b.
  auto held = appupdate::holdPrivateParents(root_ / "a/../a/b", false);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(platform::FinalPath(held->front().get()).value(), fs::path("/"));
  EXPECT_EQ(platform::FinalPath(held->back().get()).value(), root_ / "a/b");
  appupdate::closePrivateParents(*held);
  EXPECT_TRUE(held->empty());

  // Both begin with exactly two slashes. They are refused even with create set, and the functions
  // built on holdPrivateParents refuse them as well.
  for (const char* unc : {"//server/share/updates", "//?/C:/updates"}) {
    auto network = appupdate::holdPrivateParents(unc, true);
    ASSERT_FALSE(network) << unc;
    EXPECT_EQ(network.error().Message(), "appupdate: update state requires a local volume");
    EXPECT_FALSE(appupdate::makePrivateDirectory(unc));
    EXPECT_FALSE(appupdate::createPrivateFile(fs::path(unc) / "f"));
  }
  // A missing folder must stay distinct from a linked one: ErrNotExist comes through unchanged.
  auto missing = appupdate::holdPrivateParents(root_ / "missing/deeper", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), platform::ErrNotExist)) << missing.error().Message();
}

// Linux cannot forbid renaming a held folder; the work follows the held
// folder, not its old name.
TEST_F(PrivateFiles, ARenamedHeldFolderCannotRedirectTheWork) {
  MakeFolder(root_ / "txn");
  auto held = appupdate::holdPrivateParents(root_ / "txn", false);
  ASSERT_TRUE(held) << held.error().Message();
  fs::rename(root_ / "txn", root_ / "moved");
  MakeFolder(root_ / "txn");  // another folder at the old name
  // The last argument names the old path, but it only feeds error messages; the descriptor decides
  // where the file lands.
  auto file = appupdate::createPrivateFileAt(held->back().get(), "record", root_ / "txn/record");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_TRUE(fs::exists(root_ / "moved/record"));
  EXPECT_FALSE(fs::exists(root_ / "txn/record"));
}

TEST_F(PrivateFiles, ARelativePathIsTakenFromTheWorkingFolder) {
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process. It is put back before the assertions, since a
  // failed ASSERT leaves the test at once.
  fs::current_path(root_);
  // Folds to "rel/deeper"; neither folder exists yet, so both are made.
  auto made = appupdate::makePrivateDirectory("rel/./deeper/../deeper");
  auto file = appupdate::createPrivateFile("rel/deeper/f");
  fs::current_path(before);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_TRUE(fs::is_regular_file(root_ / "rel/deeper/f"));
}

TEST_F(PrivateFiles, MakePrivateDirectoryCreatesMissingFoldersPrivate) {
  // With no umask the modes come from the code alone. Under a umask of 077 even a folder requested
  // as 0777 would end up as 0700 and the test would prove nothing.
  mode_t old = ::umask(0);
  auto made = appupdate::makePrivateDirectory(root_ / "one/two");
  ::umask(old);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(ModeOf(root_ / "one"), 0700u);
  EXPECT_EQ(ModeOf(root_ / "one/two"), 0700u);
  EXPECT_TRUE(appupdate::makePrivateDirectory(root_ / "one/two")) << "an existing private folder passes";
  auto empty = appupdate::makePrivateDirectory("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "appupdate: update directory is empty");
}

TEST_F(PrivateFiles, AnExistingFolderThatOthersCanReachIsNotPrivate) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;
    bool root_only;
  };
  // Each folder starts as 0700 and gets a single change, so that change alone must cause the
  // refusal. One bit for others, as in 0701, is enough.
  const std::vector<Case> cases = {
      {"group may list", [](const fs::path& p) { return ::chmod(p.c_str(), 0750) == 0; }, false},
      {"others may traverse", [](const fs::path& p) { return ::chmod(p.c_str(), 0701) == 0; }, false},
      {"owned by another user", [](const fs::path& p) { return ::chown(p.c_str(), 4242, 4242) == 0; }, true},
  };
  for (const Case& c : cases) {
    // Only root may give a folder away, so this case is passed over for other users while the rest
    // still run.
    if (c.root_only && !IsRoot()) continue;
    fs::path p = root_ / c.name;
    MakeFolder(p);
    ASSERT_TRUE(c.make(p)) << c.name;
    auto made = appupdate::makePrivateDirectory(p);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().Message(), "appupdate: existing update directory is not private") << c.name;
    EXPECT_FALSE(appupdate::privateModeOK(p)) << c.name;
  }
}

TEST_F(PrivateFiles, AFolderOwnedByRootOrTheTransactionOwnerIsPrivate) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give folders away";
  MakeFolder(root_ / "roots");
  ASSERT_EQ(::chown((root_ / "roots").c_str(), 0, 0), 0);
  EXPECT_TRUE(appupdate::makePrivateDirectory(root_ / "roots"));
  MakeFolder(root_ / "users");
  ASSERT_EQ(::chown((root_ / "users").c_str(), 4242, 4242), 0);
  // Refused here and accepted two lines on, with nothing changed on disk: only the transaction
  // owner differs.
  EXPECT_FALSE(appupdate::makePrivateDirectory(root_ / "users"));
  appupdate::setTransactionOwner("S-1-22-1-4242");
  EXPECT_TRUE(appupdate::makePrivateDirectory(root_ / "users"));
}

// A POSIX ACL entry granting a second account read access, as setfacl
// writes it (user::rwx user:4242:r-x group::--- mask::r-x other::---).
bool GrantNamedUser(const fs::path& p) {
  std::string acl;
  // Appends v with its lowest byte first: 4242 is 0x1092, so four bytes come out as 92 10 00 00.
  auto le = [&acl](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // A version word of 4 bytes, then five entries of 8 bytes each: 44 bytes in all.
  le(2, 4);
  for (auto [tag, perms, id] : std::vector<std::array<std::uint32_t, 3>>{
           {0x01, 7, 0}, {0x02, 5, 4242}, {0x04, 0, 0}, {0x10, 5, 0}, {0x20, 0, 0}}) {
    le(tag, 2);
    le(perms, 2);
    le(id, 4);
  }
  // Fails where the file system has no POSIX ACLs; the caller then skips its test.
  return ::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

TEST_F(PrivateFiles, AnAccessListEntryForAnotherAccountIsNotPrivate) {
  MakeFolder(root_ / "shared");
  // The mask entry allows r-x as well, so the second account's grant takes effect in full.
  if (!GrantNamedUser(root_ / "shared")) GTEST_SKIP() << "file system without POSIX ACLs";
  auto made = appupdate::makePrivateDirectory(root_ / "shared");
  ASSERT_FALSE(made);
  EXPECT_TRUE(errors::Is(made.error(), appupdate::errUpdateDirectoryNotPrivate));
}

TEST_F(PrivateFiles, CreatePrivateDirectoryMakesOneNewFolder) {
  mode_t old = ::umask(0);
  auto made = appupdate::createPrivateDirectory(root_ / "txn");
  ::umask(old);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(ModeOf(root_ / "txn"), 0700u);
  // Unlike makePrivateDirectory, which accepts a private folder that is already there, this call
  // must make the folder itself.
  auto again = appupdate::createPrivateDirectory(root_ / "txn");
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), platform::ErrExist)) << again.error().Message();
  EXPECT_EQ(platform::WindowsErrorCodeOf(again.error()), 183);
  // Missing parents are not created either.
  auto orphan = appupdate::createPrivateDirectory(root_ / "missing/txn");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(errors::Is(orphan.error(), platform::ErrNotExist)) << orphan.error().Message();
}

TEST_F(PrivateFiles, CreatePrivateFileIsNewAndOwnerOnly) {
  mode_t old = ::umask(0);
  auto file = appupdate::createPrivateFile(root_ / "artifact.msi");
  ::umask(old);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(ModeOf(root_ / "artifact.msi"), 0600u);
  // Written through the returned descriptor, which must stay usable after the held parents are
  // closed.
  EXPECT_EQ(::write(file->get(), "new", 3), 3) << "open for writing";

  WriteFile(root_ / "existing", "old bytes");
  fs::create_symlink(root_ / "existing", root_ / "link");
  // An exclusive create does not follow a link, so the link collides by its own name although its
  // target exists.
  for (const char* name : {"existing", "link"}) {
    auto collision = appupdate::createPrivateFile(root_ / name);
    ASSERT_FALSE(collision) << name;
    EXPECT_TRUE(errors::Is(collision.error(), platform::ErrExist)) << collision.error().Message();
    EXPECT_EQ(collision.error().Message(), "create private file " + (root_ / name).string() + ": File exists");
  }
  // Neither collision may truncate the file or replace the link.
  EXPECT_EQ(ReadFile(root_ / "existing"), "old bytes");
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
}

TEST_F(PrivateFiles, ACreatedFileThatFailsItsChecksIsRemoved) {
  struct Case {
    const char* name;
    std::function<void(platform::PrivateFileCalls&)> change;
    errors::Error want;
  };
  // The first two cases fail the test right after creation. The third passes it and is refused by
  // privateHandleOK, hence the different error.
  const std::vector<Case> cases = {
      {"seen with a second link",
       [](platform::PrivateFileCalls& t) {
         t.fileInfo = [](int fd) -> errors::Result<platform::FileInfo> {
           // Real data with one field changed, so the other checks see true values.
           platform::FileInfo info = TRY(platform::Stat(fd));
           info.links = 2;
           return info;
         };
       },
       appupdate::errCreatedFileUnsafe},
      {"seen as no regular file",
       [](platform::PrivateFileCalls& t) {
         t.fileInfo = [](int fd) -> errors::Result<platform::FileInfo> {
           platform::FileInfo info = TRY(platform::Stat(fd));
           info.mode = S_IFDIR | 0700;
           return info;
         };
       },
       appupdate::errCreatedFileUnsafe},
      {"seen owned by another account",
       [](platform::PrivateFileCalls& t) {
         t.security = [](int fd, platform::AccessListForm form) -> errors::Result<platform::FileSecurity> {
           platform::FileSecurity s = TRY(platform::SecurityOf(fd, form));
           s.owner = "S-1-22-1-5151";
           return s;
         };
       },
       appupdate::errUpdateFileNotPrivate},
  };
  for (const Case& c : cases) {
    ScopedTable table(c.change);
    auto file = appupdate::createPrivateFile(root_ / "record");
    ASSERT_FALSE(file) << c.name;
    EXPECT_TRUE(errors::Is(file.error(), c.want)) << c.name << ": " << file.error().Message();
    // symlink_status does not follow links, so a dangling link left at the name would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "record"))) << c.name;
    // Temporary files go through the same create step. Their random name is unknown here, so the
    // test asks for an empty folder instead.
    auto temp = appupdate::createPrivateTemp(root_, ".t-");
    ASSERT_FALSE(temp) << c.name;
    EXPECT_TRUE(fs::is_empty(root_)) << c.name;
  }
}

TEST_F(PrivateFiles, CreatePrivateTempRetriesOnlyOnACollision) {
  auto fresh = appupdate::createPrivateTemp(root_, ".transaction-");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  const std::string name = fresh->path.filename().string();
  EXPECT_EQ(fresh->path.parent_path(), root_);
  // 13 characters of prefix, 32 hex digits for 16 random bytes and 4 for ".tmp" make 49.
  ASSERT_EQ(name.size(), std::string(".transaction-").size() + 32 + 4);
  EXPECT_TRUE(name.starts_with(".transaction-") && name.ends_with(".tmp")) << name;
  EXPECT_EQ(ModeOf(fresh->path), 0600u);

  // 16 bytes of 0x00 name ".t-000...0.tmp"; 0x11 bytes name ".t-111...1.tmp".
  WriteFile(root_ / (".t-" + std::string(32, '0') + ".tmp"), "taken");
  {
    // The first draw hits the file written above and the second is free. The list is declared
    // before the table because the table's call refers to it.
    std::vector<std::string> draws = {std::string(16, '\0'), std::string(16, '\x11')};
    ScopedTable table([&draws](platform::PrivateFileCalls& t) {
      t.random16 = [&draws]() -> errors::Result<std::string> {
        std::string next = draws.front();
        // The last draw is never removed, so a list of one repeats the same bytes at every
        // attempt.
        if (draws.size() > 1) draws.erase(draws.begin());
        return next;
      };
    });
    auto second = appupdate::createPrivateTemp(root_, ".t-");
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->path, root_ / (".t-" + std::string(32, '1') + ".tmp"));

    // Changes what the installed call returns. Each attempt now yields the taken name until the
    // attempts run out.
    draws = {std::string(16, '\0')};
    auto exhausted = appupdate::createPrivateTemp(root_, ".t-");
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().Message(), "appupdate: create unique private temporary file");
  }
  // Collisions must not have touched the file that was there first.
  EXPECT_EQ(ReadFile(root_ / (".t-" + std::string(32, '0') + ".tmp")), "taken");

  // A failure other than a collision ends at once with its own error.
  auto too_long = appupdate::createPrivateTemp(root_, std::string(300, 'p'));
  ASSERT_FALSE(too_long);
  // 300 letters, 32 digits and ".tmp" make 336 characters, more than the 255 bytes Linux file
  // systems commonly allow for a name.
  EXPECT_EQ(platform::ErrnoOf(too_long.error()), ENAMETOOLONG) << too_long.error().Message();
  EXPECT_FALSE(errors::Is(too_long.error(), appupdate::errNoUniqueTemp));
}

TEST_F(PrivateFiles, OpenPrivateRegularFileChecksTheOpenFile) {
  // One file at the limit of 64 bytes and one a byte over it.
  WriteFile(root_ / "exact", std::string(64, 'x'));
  WriteFile(root_ / "over", std::string(65, 'x'));
  WriteFile(root_ / "hard", "x");
  // Both names now show a link count of 2, so opening either one is refused.
  fs::create_hard_link(root_ / "hard", root_ / "hard2");
  WriteFile(root_ / "readable", "x", 0644);
  WriteFile(root_ / "target", "x");
  fs::create_symlink(root_ / "target", root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  MakeFolder(root_ / "folder");
  struct Case {
    const char* name;
    std::optional<errors::Error> want;  // nullopt: opened
    std::string message;
  };
  // Kind and link count are tested before size and privacy, so fifo and folder give the
  // linked-or-not-regular error. A link as the last name keeps the system's error, unlike a link
  // among the folders.
  const std::vector<Case> cases = {
      {"exact", std::nullopt, ""},
      {"over", appupdate::errUpdateFileTooLarge, "appupdate: update file exceeds its size limit"},
      {"hard", appupdate::errUpdateFileLinked, "appupdate: update file is linked or not regular"},
      {"fifo", appupdate::errUpdateFileLinked, "appupdate: update file is linked or not regular"},
      {"folder", appupdate::errUpdateFileLinked, "appupdate: update file is linked or not regular"},
      {"readable", appupdate::errUpdateFileNotPrivate, "appupdate: update file is not private"},
      {"link", platform::ErrSymlink, "open " + (root_ / "link").string() + ": Too many levels of symbolic links"},
      {"missing", platform::ErrNotExist, "open " + (root_ / "missing").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto file = appupdate::openPrivateRegularFile(root_ / c.name, 64);
    if (!c.want) {
      EXPECT_TRUE(file) << c.name << ": " << file.error().Message();
      continue;
    }
    ASSERT_FALSE(file) << c.name;
    EXPECT_TRUE(errors::Is(file.error(), *c.want)) << c.name << ": " << file.error().Message();
    EXPECT_EQ(file.error().Message(), c.message) << c.name;
  }
}

TEST_F(PrivateFiles, AFileOfAnotherAccountIsPrivateOnlyForItsTransactionOwner) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give files away";
  // One byte, opened below with a limit of 1, so size cannot be the cause of the refusal.
  WriteFile(root_ / "users", "x");
  ASSERT_EQ(::chown((root_ / "users").c_str(), 4242, 4242), 0);
  auto refused = appupdate::openPrivateRegularFile(root_ / "users", 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), appupdate::errUpdateFileNotPrivate));
  EXPECT_FALSE(appupdate::privateModeOK(root_ / "users"));
  appupdate::setTransactionOwner("S-1-22-1-4242");
  EXPECT_TRUE(appupdate::openPrivateRegularFile(root_ / "users", 1));
  EXPECT_TRUE(appupdate::privateModeOK(root_ / "users"));
}

TEST_F(PrivateFiles, PrivateModeOKIsNeverAnError) {
  WriteFile(root_ / "private", "x");
  WriteFile(root_ / "public", "x", 0644);
  fs::create_symlink(root_ / "private", root_ / "link");
  MakeFolder(root_ / "folder");
  MakeFolder(root_ / "open-folder", 0755);
  WriteFile(root_ / "hard", "x");
  fs::create_hard_link(root_ / "hard", root_ / "hard2");
  // "hard" passes because this test does not count links, unlike openPrivateRegularFile. "link"
  // fails although its target is private, since the link itself is judged.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"private", true}, {"folder", true},  {"hard", true},     {"public", false},
      {"link", false},   {"missing", false}, {"open-folder", false},
  };
  for (auto [name, want] : cases) EXPECT_EQ(appupdate::privateModeOK(root_ / name), want) << name;
}

}  // namespace
