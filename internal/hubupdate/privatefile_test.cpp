// The acceptance rules of private files: real files for the Linux
// realisation, fakes for the rules the Linux realisation cannot produce.
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "hubupdate/privatefile.h"
#include "hubupdate/testing/fakes.h"
#include "platform/syserror.h"

namespace hubupdate {
namespace {

using testing::ScopedPrivateFiles;
using testing::ScratchFolder;

using platform::FileSecurity;
using Token = platform::EffectiveToken;
// The cases further down mix these names with bare type numbers. The audit and alarm types have
// plain values here, since the tests use them just to show that entries of such types are skipped.
constexpr std::uint32_t kSEGroupOwner = platform::kGroupOwnerAttribute;
constexpr std::uint8_t kAccessAllowedACE = platform::kAccessAllowedEntry;
constexpr std::uint8_t kAccessDeniedACE = platform::kAccessDeniedEntry;
constexpr std::uint8_t kSystemAuditACE = 2;
constexpr std::uint8_t kSystemAlarmACE = 3;
constexpr FileSecurity::DACL kPresent = FileSecurity::DACL::kPresent;
constexpr FileSecurity::DACL kAbsent = FileSecurity::DACL::kAbsent;
constexpr FileSecurity::DACL kNull = FileSecurity::DACL::kNull;

// An owner and an access list of typed entries naming accounts.
struct Entry {
  std::uint8_t type;
  std::string sid;
};
// The kind of list is given apart from its entries, because an empty present list and an absent or
// null one lead to opposite results in AccessListRules. The record is filled by position, so the
// order of its fields matters here.
FileSecurity Security(std::string owner, FileSecurity::DACL kind, const std::vector<Entry>& entries) {
  FileSecurity security{std::move(owner), kind, {}, 0};
  for (const Entry& e : entries) security.dacl.push_back({e.type, 0, e.sid, 0});
  return security;
}

platform::FileInfo Info(mode_t type, nlink_t links, platform::FileIdentity id, std::int64_t size) {
  platform::FileInfo info;
  // Type and permission bits share one word: S_IFREG gives 0100600. FileTypesAndLinks builds its
  // modes the same way.
  info.mode = type | 0600;
  info.links = links;
  info.id = id;
  info.size = size;
  return info;
}

// Type, link, owner and access list refusals share this text, so a comparison with it cannot tell
// which rule refused. A case is therefore useful only if it breaks the rule it names and keeps the
// others.
const std::string kNotPrivate = "hubupdate: validator cache is not a private owned regular file";

void WriteFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600) {
  // The stream is a temporary, so the file is written and closed before chmod runs. That order
  // lets a 0400 file receive its bytes first, and chmod sets the exact mode whatever the umask
  // removed at creation.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// Matches the prefix alone, so a leftover is found whatever its random part. The order of the
// names is that of the folder iteration and is not sorted.
std::vector<std::string> TempNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".catalog-check-")) names.push_back(name);
  }
  return names;
}

TEST(ReadPrivateFileTest, LinuxFilesByKind) {
  ScratchFolder dir;
  // Giving a file to another account normally needs root, so that case is added only then and the
  // others run for any user.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string want;  // "ok", "missing" or the message
  };
  std::vector<Case> cases = {
      {"owner-only file", [](auto& p) { WriteFile(p, "{}"); }, "ok"},
      {"read-only for the owner", [](auto& p) { WriteFile(p, "{}", 0400); }, "ok"},
      {"group may read", [](auto& p) { WriteFile(p, "{}", 0640); }, kNotPrivate},
      {"others may read", [](auto& p) { WriteFile(p, "{}", 0604); }, kNotPrivate},
      {"group may write", [](auto& p) { WriteFile(p, "{}", 0620); }, kNotPrivate},
      {"no file", [](auto&) {}, "missing"},
      {"hard link", [&](auto& p) {
         // The path under test is itself a regular owner-only file; its link count of 2 is what
         // refuses it.
         WriteFile(dir / "original", "{}");
         std::filesystem::create_hard_link(dir / "original", p);
       }, kNotPrivate},
      {"symbolic link", [&](auto& p) {
         // The target would pass every rule, so a reader that followed the link would answer "ok".
         // In the dangling case that follows, such a reader would answer "missing" instead.
         WriteFile(dir / "target", "{}");
         std::filesystem::create_symlink(dir / "target", p);
       }, kNotPrivate},
      {"dangling symbolic link", [&](auto& p) { std::filesystem::create_symlink(dir / "nowhere", p); }, kNotPrivate},
      {"FIFO", [](auto& p) { ::mkfifo(p.c_str(), 0600); }, kNotPrivate},
      {"folder", [](auto& p) { std::filesystem::create_directory(p); }, kNotPrivate},
  };
  if (root) {
    cases.push_back({"owned by another account", [](auto& p) {
                       WriteFile(p, "{}");
                       // A failed ASSERT here leaves only the lambda; the loop would still go on
                       // to read the file.
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     }, kNotPrivate});
  }
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case keeps the folder, FIFO or link of an earlier case out of the way of
    // the next one.
    auto path = dir / ("case-" + std::to_string(i++));
    c.make(path);
    auto got = readPrivateRegularFile(path);
    if (c.want == "ok") {
      ASSERT_TRUE(got) << got.error().Message();
      // There are two layers: the Result says whether the read failed, the optional inside it
      // whether the file exists. A missing file is a success with an empty optional.
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, "{}");
    } else if (c.want == "missing") {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // A missing parent folder counts as a missing file too, not as an error.
  EXPECT_TRUE(readPrivateRegularFile(dir / "no-folder" / "catalog-check.json")->has_value() == false);
}

// A named entry for a second account in the POSIX access ACL refuses the
// file, whatever the mask lets it do.
TEST(ReadPrivateFileTest, AccessListEntryForAnotherAccount) {
  ScratchFolder dir;
  auto path = dir / "catalog-check.json";
  WriteFile(path, "{}");
  // The mask reduces the named user's r-- to nothing, and group and other grant nothing, so the
  // mode bits still read 0600. Only the presence of the entry for 65534 can refuse this file; a
  // check of the mode bits alone would accept it.
  acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::---,m::---,o::---");
  ASSERT_NE(acl, nullptr);
  int rc = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  // Freed before the result is looked at, so that the skip does not leak the list.
  acl_free(acl);
  if (rc != 0) GTEST_SKIP() << "the temporary folder's file system has no POSIX ACLs";
  auto got = readPrivateRegularFile(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kNotPrivate);
}

// Mode 0644 would be refused for the cache file, yet is accepted here: this reader applies the
// type, owner and link rules but not the access list rule.
TEST(ReadOwnedFileTest, PackagesNeedNoAccessListButOneLink) {
  ScratchFolder dir;
  WriteFile(dir / "package.msi", "bytes", 0644);
  std::string seen;
  auto use = [&](std::string_view bytes) -> errors::Result<void> {
    // Copies the bytes, because the view refers to a mapping that belongs to the call.
    seen = bytes;
    return errors::Ok();
  };
  ASSERT_TRUE(withOwnedRegularFile(dir / "package.msi", use));
  EXPECT_EQ(seen, "bytes");

  // The second name raises the link count of package.msi itself to 2, although its own name and
  // bytes are unchanged.
  std::filesystem::create_hard_link(dir / "package.msi", dir / "second.msi");
  auto got = withOwnedRegularFile(dir / "package.msi", use);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "hubupdate: artifact is not an owned unlinked regular file");

  got = withOwnedRegularFile(dir / "missing.msi", use);
  ASSERT_FALSE(got);
  // The open error comes back unwrapped by a message of the checker, so callers can recognise a
  // missing package. The cache reader reports the same condition as a success without bytes.
  EXPECT_TRUE(errors::Is(got.error(), platform::ErrNotExist));
}

// A table whose file queries answer from the test, over a real open file.
class FakeFileTest : public ::testing::Test {
 protected:
  // Replaces the token, security and file information calls; opening and reading still work on the
  // real file "f". The lambdas read the fixture's fields when called, so a test can change token_,
  // security_ or info_ between reads without building the table again.
  void SetUp() override {
    WriteFile(dir_ / "f", "{}");
    table_ = platform::LinuxPrivateFileCalls();
    table_.effectiveToken = [this] { return token_; };
    table_.security = [this](int, platform::AccessListForm) { return security_; };
    table_.fileInfo = [this](int) -> errors::Result<platform::FileInfo> {
      ++queries_;
      // The change is applied to a copy, so info_ stays as it was and the next case starts from
      // the same values.
      platform::FileInfo info = info_;
      // The owner test and the read itself query first; the third query comes after the read.
      if (queries_ > 2 && change_on_requery_) change_on_requery_(info);
      return info;
    };
  }
  errors::Result<std::optional<std::string>> Read() {
    ScopedPrivateFiles scoped(table_);
    // The count must start again for each read, or the first query of a second read would already
    // be taken for the one after reading.
    queries_ = 0;
    return readPrivateRegularFile(dir_ / "f");
  }

  ScratchFolder dir_;
  platform::PrivateFileCalls table_;
  Token token_{"S-1-22-1-1000", {}};
  FileSecurity security_ = Security("S-1-22-1-1000", kPresent, {{kAccessAllowedACE, "S-1-22-1-1000"}});
  // The size must equal the two bytes of "{}" in the real file; otherwise an unchanged file would
  // be reported as changed.
  platform::FileInfo info_ = Info(S_IFREG, 1, {1, 2}, 2);
  std::function<void(platform::FileInfo&)> change_on_requery_;
  int queries_ = 0;
};

// The expected result turns on who is granted access. An empty list grants nobody anything and
// passes, while an absent or null list, which on Windows restricts nobody, is refused. Entry types
// whose meaning the rules do not judge are refused even when they name the owner.
TEST_F(FakeFileTest, AccessListRules) {
  const std::string me = "S-1-22-1-1000";
  struct Case {
    std::string name;
    FileSecurity security;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"owner only", Security(me, kPresent, {{kAccessAllowedACE, me}}), true},
           {"owner, LocalSystem, Administrators",
            Security(me, kPresent, {{0, me}, {0, "S-1-5-18"}, {0, "S-1-5-32-544"}}), true},
           {"deny entry for Everyone is skipped",
            Security(me, kPresent, {{kAccessDeniedACE, "S-1-1-0"}, {0, me}}), true},
           {"audit and alarm entries are skipped",
            Security(me, kPresent, {{kSystemAuditACE, "S-1-1-0"}, {kSystemAlarmACE, "S-1-1-0"}}), true},
           {"empty access list", Security(me, kPresent, {}), true},
           {"BUILTIN Users may read", Security(me, kPresent, {{0, me}, {0, "S-1-5-32-545"}}), false},
           {"Everyone may read", Security(me, kPresent, {{0, "S-1-1-0"}}), false},
           {"object entry cannot be judged", Security(me, kPresent, {{5, me}}), false},
           {"callback entry cannot be judged", Security(me, kPresent, {{9, me}}), false},
           {"no access list", Security(me, kAbsent, {}), false},
           {"null access list", Security(me, kNull, {}), false},
           {"no owner", Security("", kPresent, {{0, me}}), false},
       }) {
    SCOPED_TRACE(c.name);
    security_ = c.security;
    auto got = Read();
    if (c.ok) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), kNotPrivate);
    }
  }
}

TEST_F(FakeFileTest, AcceptedOwners) {
  struct Case {
    std::string name;
    Token token;
    std::string owner;
    bool ok;
  };
  const std::string me = "S-1-22-1-1000";
  for (const Case& c : std::vector<Case>{
           {"the token's user", {me, {}}, me, true},
           {"a group with the owner flag", {me, {{"S-1-5-32-544", kSEGroupOwner}}}, "S-1-5-32-544", true},
           {"a group without the owner flag", {me, {{"S-1-5-32-544", 0x7}}}, "S-1-5-32-544", false},
           {"another user", {me, {}}, "S-1-22-1-1001", false},
       }) {
    SCOPED_TRACE(c.name);
    token_ = c.token;
    // The list grants access to the owner under test, which permittedSIDs includes, so a refusal
    // can come only from the owner rule. The group with attributes 0x7 fails because the owner
    // flag is not among those bits.
    security_ = Security(c.owner, kPresent, {{kAccessAllowedACE, c.owner}});
    auto got = Read();
    EXPECT_EQ(bool(got), c.ok) << (got ? "" : got.error().Message());
  }
}

TEST_F(FakeFileTest, FileTypesAndLinks) {
  // The link count must be exactly 1: 0, as for a file deleted while open, is refused just as 2
  // is.
  for (auto [type, links, ok] : std::vector<std::tuple<mode_t, int, bool>>{
           {S_IFREG, 1, true},
           {S_IFREG, 2, false},
           {S_IFREG, 0, false},
           {S_IFDIR, 1, false},
           {S_IFLNK, 1, false},   // a reparse point
           {S_IFIFO, 1, false},   // anything else
       }) {
    // Only the reported mode changes; "f" on disk stays a regular file, so the types can be tested
    // without creating such files.
    info_.mode = type | 0600;
    info_.links = links;
    EXPECT_EQ(bool(Read()), ok) << static_cast<int>(type) << " with " << links << " links";
  }
}

TEST_F(FakeFileTest, ChangeWhileReading) {
  const std::string changed = "hubupdate: validator cache changed while reading";
  struct Case {
    std::string name;
    std::function<void(platform::FileInfo&)> change;
  };
  for (const Case& c : std::vector<Case>{
           {"another file", [](platform::FileInfo& i) { i.id.ino += 1; }},
           {"another volume", [](platform::FileInfo& i) { i.id.dev += 1; }},
           {"grew", [](platform::FileInfo& i) { i.size += 1; }},
       }) {
    SCOPED_TRACE(c.name);
    // The change appears from the third query on, so the acceptance rules see the original values
    // and pass. Only the comparison after the read can notice it.
    change_on_requery_ = c.change;
    auto got = Read();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), changed);
  }
  // A size that differs from the bytes read also counts.
  change_on_requery_ = nullptr;
  // Every query now reports 3, so the queries agree with each other; the mismatch is with the 2
  // bytes actually read.
  info_.size = 3;
  auto got = Read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), changed);
}

TEST(PrivateTempTest, CreatedOwnerOnlyWithARandomName) {
  ScratchFolder dir;
  // The temporary file keeps only the number of this descriptor, so the folder must stay open
  // until discardPrivateTemp has run.
  platform::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto temp = createPrivateTemp(folder.get());
  ASSERT_TRUE(temp) << temp.error().Message();
  EXPECT_THAT(temp->name, ::testing::MatchesRegex(R"(\.catalog-check-[0-9a-f]{32}\.tmp)"));
  struct stat st;
  ASSERT_EQ(::fstat(temp->fd.get(), &st), 0);
  // The mask drops the type bits but keeps the set-id and sticky bits, so those must be clear as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(discardPrivateTemp(*temp));
  EXPECT_TRUE(TempNames(dir.path()).empty());
}

TEST(PrivateTempTest, GivesUpAfterAHundredNamesThatExist) {
  ScratchFolder dir;
  platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
  int draws = 0;
  // Every draw gives the same 16 bytes, so every attempt meets the same name. The counter shows
  // one draw for each attempt and a limit of 100, without which this test would never end.
  table.random16 = [&]() -> errors::Result<std::string> {
    ++draws;
    return std::string(16, '\x01');
  };
  ScopedPrivateFiles scoped(table);
  std::string hex;
  // A byte of 1 is written as "01", so 16 bytes give the 32 digits of the name that is put in
  // place beforehand.
  for (int i = 0; i < 16; ++i) hex += "01";
  WriteFile(dir / (".catalog-check-" + hex + ".tmp"), "");
  platform::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto temp = createPrivateTemp(folder.get());
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().Message(), "hubupdate: create unique validator cache temp file");
  EXPECT_EQ(draws, 100);
}

TEST(PrivateTempTest, NotPrivateAfterCreationIsRemoved) {
  ScratchFolder dir;
  platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
  // As a folder whose default access list adds a group entry would do.
  auto real = table.security;
  // The original call is captured by value, because table.security is overwritten here; calling
  // through the table would recurse. The added group is not among the permitted accounts, so the
  // new file fails the privacy check after it was created.
  table.security = [real](int fd, platform::AccessListForm form) -> errors::Result<FileSecurity> {
    auto security = TRY(real(fd, form));
    security.dacl.push_back({kAccessAllowedACE, 0, "S-1-22-2-100", 0});
    return security;
  };
  ScopedPrivateFiles scoped(table);
  platform::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto temp = createPrivateTemp(folder.get());
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().Message(), "created validator cache is not private");
  // The caller receives no PrivateTemp to discard on failure, so creation itself has to remove the
  // file.
  EXPECT_TRUE(TempNames(dir.path()).empty());
}

TEST(PrivateTempTest, DiscardFailureNamesTheFile) {
  ScratchFolder dir;
  platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
  table.removeOpen = [](int, std::string_view, int) -> errors::Result<void> {
    return errors::New("denied");
  };
  ScopedPrivateFiles scoped(table);
  platform::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto temp = createPrivateTemp(folder.get());
  ASSERT_TRUE(temp);
  // Copied before the discard, so that the expected message does not depend on what the discard
  // leaves in temp. The file stays behind here and goes with the scratch folder.
  std::string name = temp->name;
  auto got = discardPrivateTemp(*temp);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "hubupdate: remove validator cache temp file " + name + ": denied");
}

TEST(SecurityDescriptorTest, OwnerOnlySDDL) {
  // P protects the list from inherited entries, and the one entry grants full access to the owner,
  // so the folder's own list adds nothing.
  EXPECT_EQ(ownerOnlySDDL("S-1-22-1-1000"), "O:S-1-22-1-1000D:P(A;;GA;;;S-1-22-1-1000)");
  EXPECT_EQ(permittedSIDs("S-1-22-1-7"), (std::vector<std::string>{"S-1-22-1-7", "S-1-5-18", "S-1-5-32-544"}));
}

}  // namespace
}  // namespace hubupdate
