/*
 * Runs the receipt's write, read and record functions against real files in temporary folders. A
 * read has three outcomes that the checks keep apart: an error, success without a receipt, and
 * success with one, which is why many lines test both the result and the value inside it. Failures
 * are recognised by the start of their message, by the whole message or by error identity. Steps
 * that need a second account hand a file or link to id 65534 and are skipped unless the tests run
 * as root.
 */
#include "nodehealth/receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "context/testing/fakes.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "platform/knownfolders.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"
#include "logging/testing/sink_seam.h"

namespace {

// Collects the entries whose names begin with the dotted prefix; zevko-install-receipt.json itself
// has no leading dot and is not counted. Subfolders are not searched, and the iterator throws when
// the folder cannot be opened.
std::vector<std::string> leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".zevko-install-receipt-")) names.push_back(name);
  }
  return names;
}

TEST(Receipt, WrittenOwnerOnlyAndReplacedWhole) {
  platform::testing::TempDir dir;
  // Neither "deep" nor "deep/er" exists yet, so the write has to create both.
  auto path = dir / "deep/er/zevko-install-receipt.json";
  ASSERT_TRUE(nodehealth::WriteInstallReceipt(path, {"2026-10-14T08:30:05Z"}));
  EXPECT_EQ(dir.Read("deep/er/zevko-install-receipt.json"), "{\"installedAt\":\"2026-10-14T08:30:05Z\"}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0600. The
  // folder check below looks at the group and other bits alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir / "deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "created folders are the user's only";

  ASSERT_TRUE(nodehealth::WriteInstallReceipt(path, {"2026-10-15T00:00:00Z"}));
  auto read = nodehealth::ReadInstallReceipt(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->installedAt, "2026-10-15T00:00:00Z");
  EXPECT_TRUE(leftovers(path.parent_path()).empty());
}

TEST(Receipt, ConcurrentWritersLeaveOneWholeReceipt) {
  platform::testing::TempDir dir;
  auto path = dir / "r.json";
  std::vector<std::thread> writers;
  // Eight threads each write and read back 20 times, 160 rounds on one path. A thread may read a
  // receipt that another has just put there, so the check asks for a whole receipt and not for the
  // thread's own time.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        (void)nodehealth::WriteInstallReceipt(path, {"2026-10-14T08:30:0" + std::to_string(i) + "Z"});
        auto read = nodehealth::ReadInstallReceipt(path);
        EXPECT_TRUE(read && *read) << (read ? "missing" : read.error().Message());
      }
    });
  }
  // Leftovers are counted after the joins, since a writer still at work could have a temporary
  // file in the folder.
  for (auto& w : writers) w.join();
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(Receipt, Reading) {
  platform::testing::TempDir dir;
  // An expected error is compared as a prefix, so the detail that follows "parse receipt: " is
  // left open.
  struct Case {
    const char* what;
    std::string bytes;
    std::string want_error;  // empty: reads
  };
  const Case cases[] = {
      {"trailing white space", "{\"installedAt\":\"t\"}\n \n", ""},
      {"unknown key ignored", R"({"installedAt":"t","by":"onboarding"})", ""},
      {"time text not parsed", R"({"installedAt":"yesterday"})", ""},
      {"empty time", R"({"installedAt":""})", "nodehealth: receipt timestamp is empty"},
      {"no time", R"({})", "nodehealth: receipt timestamp is empty"},
      {"trailing value", R"({"installedAt":"t"} {})", "nodehealth: parse receipt: "},
      {"an array", R"(["t"])", "nodehealth: parse receipt: "},
      {"time as number", R"({"installedAt":5})", "nodehealth: parse receipt: "},
      {"repeated key", R"({"installedAt":"a","installedAt":"b"})", "nodehealth: parse receipt: "},
      {"empty file", "", "nodehealth: parse receipt: "},
  };
  for (const auto& c : cases) {
    dir.Write("r.json", c.bytes);
    auto read = nodehealth::ReadInstallReceipt(dir / "r.json");
    if (c.want_error.empty()) {
      ASSERT_TRUE(read && *read) << c.what;
      continue;
    }
    ASSERT_FALSE(read) << c.what;
    EXPECT_TRUE(read.error().Message().starts_with(c.want_error)) << c.what << ": " << read.error().Message();
  }
  // An empty path, a missing file and a missing folder all count as "no receipt": the read
  // succeeds and holds no value.
  for (const auto& absent : {std::filesystem::path(), dir / "none.json", dir / "no/such/folder.json"}) {
    auto read = nodehealth::ReadInstallReceipt(absent);
    ASSERT_TRUE(read) << absent;
    EXPECT_FALSE(*read) << absent;
  }
  // Something does exist at this path, so it is not "no receipt", and the failure comes from
  // reading, before any parsing.
  std::filesystem::create_directory(dir / "a-folder.json");
  auto folder = nodehealth::ReadInstallReceipt(dir / "a-folder.json");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Message().starts_with("nodehealth: read receipt: "));
}

// The receipt's folders follow the rule of the user's folders: the user's
// own link (a configuration folder kept with the dotfiles) is followed,
// another account's link in a folder everyone may write is not, for
// writing or reading.
TEST(Receipt, FolderLinks) {
  platform::testing::TempDir dir;
  std::filesystem::create_directories(dir / "dotfiles/config");
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directory_symlink(dir / "dotfiles/config", dir / "home/.config");
  ASSERT_TRUE(nodehealth::WriteInstallReceipt(dir / "home/.config/Quorvantide/r.json", {"t"}));
  // Reading by the real folder's path shows that the write went through the link and did not put a
  // new folder in its place.
  EXPECT_EQ(dir.Read("dotfiles/config/Quorvantide/r.json"), "{\"installedAt\":\"t\"}\n");
  auto read = nodehealth::ReadInstallReceipt(dir / "home/.config/Quorvantide/r.json");
  ASSERT_TRUE(read && *read) << (read ? "no receipt" : read.error().Message());

  if (::geteuid() != 0) GTEST_SKIP() << "another account's link needs root to make";
  std::filesystem::create_directories(dir / "shared");
  // The mode is set by chmod because the umask would cut the write bits from a folder as it is
  // created.
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  std::filesystem::create_directories(dir / "victim/.ssh");
  std::filesystem::create_directory_symlink(dir / "victim/.ssh", dir / "shared/Quorvantide");
  // lchown gives away the link itself; chown would follow it and change the owner of victim/.ssh
  // instead.
  ASSERT_EQ(::lchown((dir / "shared/Quorvantide").c_str(), 65534, 65534), 0);
  auto written = nodehealth::WriteInstallReceipt(dir / "shared/Quorvantide/r.json", {"t"});
  ASSERT_FALSE(written);
  EXPECT_TRUE(errors::Is(written.error(), platform::ErrUnsafeFolder)) << written.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir / "victim/.ssh/r.json"));
  // A well-formed receipt now lies behind the link, so the read below can fail only over the link
  // and not because the file is absent.
  dir.Write("victim/.ssh/r.json", "{\"installedAt\":\"forged\"}");
  auto forged = nodehealth::ReadInstallReceipt(dir / "shared/Quorvantide/r.json");
  ASSERT_FALSE(forged);
  EXPECT_TRUE(errors::Is(forged.error(), platform::ErrUnsafeFolder)) << forged.error().Message();
}

// A FIFO in the receipt's place is refused at once, also while a writer
// holds it open and writes nothing: a reader that waited on it would hold
// every health probe.
TEST(Receipt, AFifoIsNoReceipt) {
  platform::testing::TempDir dir;
  const auto fifo = dir / "r.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // On Linux, opening a FIFO for both reading and writing returns at once, where a write-only open
  // would wait for a reader. While this descriptor is open, a reader gets no end of file, so a
  // blocking read would hang.
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The read runs on its own thread so that the wait can be timed. The writer must be closed
  // before get(), which waits without limit.
  auto reading = std::async(std::launch::async, [&] { return nodehealth::ReadInstallReceipt(fifo); });
  // A generous wait only ends a read that would hang; the writer's end
  // then ends it.
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waited on the FIFO";
  }
  ::close(writer);
  auto read = reading.get();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Message().starts_with("nodehealth: read receipt: ")) << read.error().Message();
}

// In a folder others may write (a sticky one) another account may put a
// receipt first: only the user's own is read.
TEST(Receipt, AnotherAccountsReceiptIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's file needs root to make";
  platform::testing::TempDir dir;
  std::filesystem::create_directories(dir / "shared");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  // First the file belongs to the running user and must read well in this same folder, so that the
  // later refusal can come only from the change of owner.
  dir.Write("shared/r.json", "{\"installedAt\":\"forged\"}\n");
  auto own = nodehealth::ReadInstallReceipt(dir / "shared/r.json");
  ASSERT_TRUE(own && *own) << (own ? "no receipt" : own.error().Message());
  ASSERT_EQ(::chown((dir / "shared/r.json").c_str(), 65534, 65534), 0);
  auto read = nodehealth::ReadInstallReceipt(dir / "shared/r.json");
  ASSERT_FALSE(read) << (*read ? (*read)->installedAt : "no receipt");
  EXPECT_EQ(read.error().Message(),
            "nodehealth: read receipt: " + (dir / "shared/r.json").string() + " belongs to another account");
}

TEST(Receipt, WriteFailures) {
  platform::testing::TempDir dir;
  dir.Write("file", "");
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string want_start;
  };
  // The cases fail one step later each time: at the empty path, at making a folder beneath the
  // regular file "file", and at putting the receipt where the temporary folder itself stands.
  const Case cases[] = {
      {"no path", {}, "nodehealth: receipt path is empty"},
      {"a file where the folder goes", dir / "file/r.json", "nodehealth: create receipt directory: "},
      {"a folder where the receipt goes", dir.path(), "nodehealth: write receipt: "},
  };
  for (const auto& c : cases) {
    auto written = nodehealth::WriteInstallReceipt(c.path, {"t"});
    ASSERT_FALSE(written) << c.what;
    EXPECT_TRUE(written.error().Message().starts_with(c.want_start)) << c.what << ": " << written.error().Message();
  }
  // In the last case the target is the temporary folder, so the folder around it is the one
  // searched for leftovers.
  EXPECT_TRUE(leftovers(dir.path().parent_path()).empty());
}

TEST(Receipt, RecordInstallStampsUTCSecondsAndLogsFailures) {
  platform::testing::TempDir dir;
  // This is 17:50:05.900 UTC on 2026-10-14. The expected text ends in 05Z, so the fraction is cut
  // off; rounding would give 06Z.
  context::testing::FakeClock clock(context::Time(std::chrono::milliseconds(1'792'000'205'900)));
  ASSERT_TRUE(nodehealth::RecordInstall(dir / "r.json", clock));
  EXPECT_EQ(dir.Read("r.json"), "{\"installedAt\":\"2026-10-14T17:50:05Z\"}\n");

  std::vector<std::string> lines;
  auto previous = logging::testing::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  auto failed = nodehealth::RecordInstall({}, clock);
  // The earlier sink goes back before any assertion can return from the test, because this one
  // holds a reference to the local lines.
  logging::testing::SetSink(previous);
  ASSERT_FALSE(failed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "nodehealth: record observed install: nodehealth: receipt path is empty");
}

TEST(Receipt, DefaultPath) {
  platform::testing::ScopedKnownFolders folders([](platform::KnownFolder) -> errors::Result<std::filesystem::path> {
    return std::filesystem::path("/home/alice/.config");
  });
  ::setenv("QUORVANTIDE_INSTALL_RECEIPT_PATH", "", 1);
  // A variable that is set but empty counts as unset, so the path is built from the known folder.
  EXPECT_EQ(*nodehealth::DefaultReceiptPath(), "/home/alice/.config/Quorvantide/zevko-install-receipt.json");
  ::setenv("QUORVANTIDE_INSTALL_RECEIPT_PATH", "/elsewhere/r.json", 1);
  EXPECT_EQ(*nodehealth::DefaultReceiptPath(), "/elsewhere/r.json");
  ::unsetenv("QUORVANTIDE_INSTALL_RECEIPT_PATH");
  // With the variable unset, the path depends on the folder lookup, which now fails; the error
  // keeps its identity beneath the added prefix.
  platform::SetKnownFolders([](platform::KnownFolder) -> errors::Result<std::filesystem::path> {
    return errors::Errorf("%w: no home", platform::ErrFolderUnavailable);
  });
  auto none = nodehealth::DefaultReceiptPath();
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), platform::ErrFolderUnavailable));
  EXPECT_TRUE(none.error().Message().starts_with("nodehealth: resolve user config directory: "));
}

}  // namespace
