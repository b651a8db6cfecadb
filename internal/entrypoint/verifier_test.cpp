// The verifier on real trees: real links, folders, FIFOs and files signed
// by the test authority, proven with the real check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "entrypoint/entrypoint.h"
#include "msifixture/signedfiles.h"
#include "platform/syserror.h"
#include "platform/testing/tempdir.h"

namespace entrypoint {
namespace {

namespace fs = std::filesystem;

// Leaves a Unix socket file at path, as a listening program would.
void BindSocketAt(const fs::path& path) {
  // The socket is needed just long enough to be bound: binding creates the file, and closing the
  // descriptor leaves it in place.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that one byte remains for the terminating zero.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  // This copy writes no terminator; the zero-initialised address supplies it.
  path.native().copy(address.sun_path, path.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// The signed files are shared by the suite, while each test has its own tree in dir_. The helpers
// read pf_ and entry_ at the time of the call, so a case can redirect a verifier by assigning to
// them.
class Signed : public ::testing::Test {
 public:  // the cases' lambdas change the tree
  static void SetUpTestSuite() {
    auto files = msifixture::SignedFiles::CreateWithExecutables();
    ASSERT_TRUE(files) << files.error().Message();
    files_ = std::move(*files);
  }
  static void TearDownTestSuite() { files_.reset(); }

  // Also called by tests that rebuild the tree between cases: it points pf_ and entry_ back at the
  // standard places, which a case may have changed.
  void SetUp() override {
    pf_ = dir_ / "Program Files";
    fs::create_directories(pf_ / "Ostrevale/Saxel");
    entry_ = pf_ / "Ostrevale/Saxel/saxel.exe";
  }

  static fs::path File(const char* name) { return *files_ / name; }
  // An existing file at the target is rewritten in place and keeps its identity. Cases that need a
  // different file there therefore rename or remove first.
  static void Place(const char* name, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(File(name), at, fs::copy_options::overwrite_existing);
  }
  // Returns a copy, so a test can clear or change fields without touching the registered
  // descriptor.
  static appdescriptor::Descriptor Saxel() { return *appdescriptor::Lookup("saxel"); }

  VerifierOptions Options() {
    // The lambda reads pf_ on each Verify, not when the options are made, so a later assignment to
    // pf_ reaches a verifier that already exists.
    return {.programFiles = [this]() -> errors::Result<fs::path> { return pf_; },
            .trust = {.caFile = files_->authority().caFile()}};
  }
  // An empty entry stands for entry_, so a target with an empty path has to be passed to the
  // verifier directly.
  errors::Result<std::unique_ptr<Pin>> Verify(Verifier& verifier, fs::path entry = {}) {
    return verifier.Verify(context::Context::Background(), {Saxel(), entry.empty() ? entry_ : entry});
  }
  // Whether this process still has the file at path open.
  static bool HeldOpen(const fs::path& path) {
    std::error_code ec;
    // The links under /proc/self/fd give full paths without links, so the path must be brought to
    // the same form before comparing. The weak form also accepts a path where nothing exists.
    const fs::path real = fs::weakly_canonical(path, ec);
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
      // The comparison is by name: a held file that has been deleted or moved away no longer
      // matches its old path.
      if (fs::read_symlink(fd.path(), ec) == real) return true;
    }
    return false;
  }

  inline static std::unique_ptr<msifixture::SignedFiles> files_;
  platform::testing::TempDir dir_;
  fs::path pf_, entry_;
};

TEST_F(Signed, AProvenEntryPointIsHeld) {
  Place("good", entry_);
  auto verifier = NewWindowsVerifier(Options());
  auto pin = Verify(*verifier);
  ASSERT_TRUE(pin) << pin.error().Message();
  ASSERT_GE((*pin)->HeldFd(), 0);
  struct stat held {}, placed {};
  ASSERT_EQ(::fstat((*pin)->HeldFd(), &held), 0);
  ASSERT_EQ(::stat(entry_.c_str(), &placed), 0);
  // Equal inode numbers show that the descriptor refers to the file at the path and not to a copy
  // of it.
  EXPECT_EQ(held.st_ino, placed.st_ino);
  // Without this flag a child started by the process would inherit the held file across exec.
  EXPECT_EQ(::fcntl((*pin)->HeldFd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_TRUE((*pin)->Recheck());
}

// Every layout on its own tree; want is the whole message of a refusal.
TEST_F(Signed, Layouts) {
  struct Case {
    const char* name;
    std::function<void(Signed&)> make;
    std::string want;  // empty: passes
    // Set where the refusal is one of the header's named errors; the signature refusals are
    // compared by their text alone.
    std::optional<errors::Error> sentinel = std::nullopt;
  };
  const Case cases[] = {
      {"the signed file in its place", [](Signed& t) { Place("good", t.entry_); }, ""},
      {"the entry point a link to a signed file elsewhere",
       [](Signed& t) {
         // The file the link leads to is properly signed, so its location is the one ground for
         // refusal.
         Place("good", t.dir_ / "elsewhere/saxel.exe");
         fs::create_symlink(t.dir_ / "elsewhere/saxel.exe", t.entry_);
       },
       "the entry point does not resolve to its Program Files location", ErrNotAtLocation},
      {"the entry point a link beside itself",
       [](Signed& t) {
         // Even a target in the same folder is refused: the path resolves to real.exe, and the
         // expected one ends in saxel.exe.
         Place("good", t.pf_ / "Ostrevale/Saxel/real.exe");
         fs::create_symlink("real.exe", t.entry_);
       },
       "the entry point does not resolve to its Program Files location", ErrNotAtLocation},
      {"a folder below Program Files a link",
       [](Signed& t) {
         // Plain remove is enough, because SetUp has just created this folder empty.
         fs::remove(t.pf_ / "Ostrevale/Saxel");
         Place("good", t.dir_ / "elsewhere/Saxel/saxel.exe");
         fs::create_directory_symlink(t.dir_ / "elsewhere/Saxel", t.pf_ / "Ostrevale/Saxel");
       },
       "the entry point does not resolve to its Program Files location", ErrNotAtLocation},
      {"a folder in the other letter case",
       [](Signed& t) {
         Place("good", t.pf_ / "ostrevale/saxel/saxel.exe");
         // The lower-case path exists and resolves without error, so the refusal comes from the
         // string comparison.
         t.entry_ = t.pf_ / "ostrevale/saxel/saxel.exe";
       },
       "the entry point does not resolve to its Program Files location", ErrNotAtLocation},
      {"Program Files reached through a link",
       [](Signed& t) {
         Place("good", t.entry_);
         fs::create_directory_symlink(t.pf_, t.dir_ / "pf-link");
         t.pf_ = t.dir_ / "pf-link";
         // Root and entry point both go through the link and both resolve to the real folder, so
         // the comparison still succeeds.
         t.entry_ = t.pf_ / "Ostrevale/Saxel/saxel.exe";
       },
       ""},
      {"the entry point named through a link to Program Files",
       [](Signed& t) {
         Place("good", t.entry_);
         fs::create_directory_symlink(t.pf_, t.dir_ / "pf-link");
         // Here just the entry point goes through the link; it resolves to the same place as the
         // plain root.
         t.entry_ = t.dir_ / "pf-link/Ostrevale/Saxel/saxel.exe";
       },
       ""},
      {"the entry point named with dots and doubled separators",
       [](Signed& t) {
         Place("good", t.entry_);
         // The part after the root comes down to /Ostrevale/Saxel/saxel.exe once the doubled
         // separator and the dot are gone.
         t.entry_ = t.pf_.string() + "/Ostrevale//Saxel/./saxel.exe";
       },
       ""},
      {"a folder at the path", [](Signed& t) { fs::create_directory(t.entry_); },
       "the entry point is not a regular file", ErrNotRegularFile},
      {"a FIFO at the path", [](Signed& t) { ASSERT_EQ(::mkfifo(t.entry_.c_str(), 0644), 0); },
       "the entry point is not a regular file", ErrNotRegularFile},
      {"a socket at the path", [](Signed& t) { BindSocketAt(t.entry_); },
       "the entry point is not a regular file", ErrNotRegularFile},
      {"unsigned", [](Signed& t) { Place("unsigned", t.entry_); },
       "Authenticode check failed: exit status 1: Authenticode status: NotSigned"},
      {"another publisher", [](Signed& t) { Place("other-publisher", t.entry_); },
       "Authenticode check failed: exit status 1: Signer name: Somebody Else"},
      {"the publisher in other letter case", [](Signed& t) { Place("other-case", t.entry_); },
       "Authenticode check failed: exit status 1: Signer name: ostrevale, llc"},
      {"changed after signing", [](Signed& t) { Place("changed", t.entry_); },
       "Authenticode check failed: exit status 1: Authenticode status: HashMismatch"},
      {"signed by an untrusted authority", [](Signed& t) { Place("untrusted", t.entry_); },
       "Authenticode check failed: exit status 1: Authenticode status: NotTrusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Any of the three may be left over from an earlier case, and creating a link or folder over
    // an old one would fail.
    fs::remove_all(dir_.path() / "Program Files");
    fs::remove_all(dir_.path() / "elsewhere");
    fs::remove_all(dir_.path() / "pf-link");
    SetUp();
    c.make(*this);
    // A new verifier for each case, so no remembered signature or resolution can decide the next
    // one.
    auto verifier = NewWindowsVerifier(Options());
    auto pin = Verify(*verifier);
    if (c.want.empty()) {
      ASSERT_TRUE(pin) << pin.error().Message();
      EXPECT_TRUE((*pin)->Recheck());
      continue;
    }
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error().Message(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(errors::Is(pin.error(), *c.sentinel));
    }
    // A refusal must not leave the file open. This matters most for the signature cases, where the
    // file was already open when the check failed.
    EXPECT_FALSE(HeldOpen(entry_));
  }
}

// A verifier that has passed the entry point before judges a changed tree
// as a new one does: its earlier walks are no excuse.
TEST_F(Signed, ATreeChangedAfterAPassingVerifyIsJudgedAsANewOne) {
  struct Case {
    const char* name;
    std::function<void(Signed&)> change;
    bool passes;
  };
  const Case cases[] = {
      {"the app folder replaced by a link to a copy elsewhere",
       [](Signed& t) {
         Place("good", t.dir_ / "elsewhere/Saxel/saxel.exe");
         fs::remove_all(t.pf_ / "Ostrevale/Saxel");
         fs::create_directory_symlink(t.dir_ / "elsewhere/Saxel", t.pf_ / "Ostrevale/Saxel");
       },
       false},
      {"the entry point replaced by a link to a signed copy beside it",
       [](Signed& t) {
         Place("good", t.pf_ / "Ostrevale/Saxel/real.exe");
         fs::remove(t.entry_);
         fs::create_symlink("real.exe", t.entry_);
       },
       false},
      {"the vendor folder made writable by everyone",
       [](Signed& t) {
         // Names and contents stay the same here, so the refusal rests on the folder's
         // permissions, which the path resolution judges.
         fs::permissions(t.pf_ / "Ostrevale", fs::perms::all);
       },
       false},
      {"Program Files moved away and a new one with a signed copy in its place",
       [](Signed& t) {
         // The same path is valid again but holds another file, so the verifier may pass it only
         // by walking the tree anew.
         fs::rename(t.pf_, t.dir_ / "elsewhere");
         Place("good", t.entry_);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "Program Files");
    fs::remove_all(dir_.path() / "elsewhere");
    SetUp();
    Place("good", entry_);
    auto warm = NewWindowsVerifier(Options());
    ASSERT_TRUE(Verify(*warm));
    // The first call resolves in full and stores its walks; the second can be answered by
    // replaying them. Both ways have thus been taken before the tree changes.
    ASSERT_TRUE(Verify(*warm));
    c.change(*this);
    auto again = Verify(*warm);
    // The temporary verifier is gone after this statement. A pin owns its descriptor and does not
    // refer back to its verifier.
    auto fresh = Verify(*NewWindowsVerifier(Options()));
    ASSERT_EQ(static_cast<bool>(again), c.passes) << (again ? "" : again.error().Message());
    ASSERT_EQ(static_cast<bool>(fresh), c.passes) << (fresh ? "" : fresh.error().Message());
    if (!c.passes) {
      // Equal messages show that the used verifier fell back to a full resolution and met the same
      // obstacle as the new one.
      EXPECT_EQ(again.error().Message(), fresh.error().Message());
    } else {
      struct stat held {}, placed {};
      // Passing is not enough in this case: the pin must hold the file placed after the move, not
      // the one now under elsewhere.
      ASSERT_EQ(::fstat((*again)->HeldFd(), &held), 0);
      ASSERT_EQ(::stat(entry_.c_str(), &placed), 0);
      EXPECT_EQ(held.st_ino, placed.st_ino) << "the file that was there before is held";
    }
  }
}

// Targets with more than one fault show which is reported first: the Program Files query, then the
// descriptor, then resolving the root, then resolving the entry point.
TEST_F(Signed, FailuresComeInTheirOrder) {
  Place("good", entry_);
  auto unavailable = [](VerifierOptions o) {
    o.programFiles = []() -> errors::Result<fs::path> { return ErrProgramFilesUnavailable; };
    return o;
  };
  appdescriptor::Descriptor no_publisher = Saxel();
  no_publisher.Windows.AuthenticodePublisher.clear();
  appdescriptor::Descriptor no_entry = Saxel();
  no_entry.Windows.EntryPoint.clear();
  const auto ctx = context::Context::Background();

  // The publisher is missing too, yet the folder error comes out, because the query runs before
  // the target is looked at.
  auto first = NewWindowsVerifier(unavailable(Options()))->Verify(ctx, {no_publisher, entry_});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "Program Files location is unavailable");

  // Any one of the three empty fields is enough for this error. The last target goes to the
  // verifier directly, since the fixture's helper would replace its empty path.
  for (const Target& target : {Target{no_publisher, entry_}, Target{no_entry, entry_}, Target{Saxel(), ""}}) {
    auto refused = NewWindowsVerifier(Options())->Verify(ctx, target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "the descriptor has no Windows signing identity");
  }

  auto missing_root = NewWindowsVerifier(Options());
  // Takes effect although the verifier already exists, because its option reads pf_ at each call.
  pf_ = dir_ / "missing";
  auto no_root = Verify(*missing_root, entry_);
  ASSERT_FALSE(no_root);
  // Just the prefix is compared, since the rest of the text comes from the resolver; the wrapped
  // cause is checked separately.
  EXPECT_TRUE(no_root.error().Message().starts_with("resolve Program Files: ")) << no_root.error().Message();
  EXPECT_TRUE(errors::Is(no_root.error(), platform::ErrNotExist));

  pf_ = dir_ / "Program Files";
  // The root resolves again, so the missing file is now the first thing to fail.
  auto no_file = Verify(*missing_root, pf_ / "Ostrevale/Saxel/missing.exe");
  ASSERT_FALSE(no_file);
  EXPECT_TRUE(no_file.error().Message().starts_with("resolve entry point: ")) << no_file.error().Message();
  EXPECT_TRUE(errors::Is(no_file.error(), platform::ErrNotExist));
}

// What lies at the path when it is opened, after it resolved.
TEST_F(Signed, APathChangedAfterItResolvedIsOpenedAsItNowIs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"a link to the signed file",
       [](const fs::path& at) {
         fs::remove(at);
         // The target is a correctly signed file, so following the link would let the verification
         // pass.
         fs::create_symlink(File("good"), at);
       },
       "the entry point is not a regular file"},
      {"a folder",
       [](const fs::path& at) {
         fs::remove(at);
         fs::create_directory(at);
       },
       "the entry point is not a regular file"},
      {"a FIFO",
       [](const fs::path& at) {
         fs::remove(at);
         ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
       },
       "the entry point is not a regular file"},
      {"a socket",
       [](const fs::path& at) {
         fs::remove(at);
         BindSocketAt(at);
       },
       "the entry point is not a regular file"},
      {"nothing", [](const fs::path& at) { fs::remove(at); },
       "open entry point: open " + entry_.string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left a folder, FIFO or socket at this path, which copying a file
    // could not overwrite.
    fs::remove_all(entry_);
    Place("good", entry_);
    VerifierOptions options = Options();
    // The hook runs after the path has resolved and before it is opened, which makes a change in
    // that short interval repeatable.
    options.onResolved = c.change;
    auto pin = Verify(*NewWindowsVerifier(options));
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error().Message(), c.want);
  }
}

// A check that passes only while allowed: a verify that passes while it
// refuses ran no check.
struct SwitchedCheck {
  std::atomic<bool> pass{true};
  // The returned function keeps a pointer to this object, so the object must outlive every
  // verifier that uses it. The tests declare it before the verifier for that reason.
  SignatureCheck check() {
    return [this](const context::Context&, const fs::path&, const std::string&, int) -> errors::Result<void> {
      if (pass) return errors::Ok();
      return errors::New("refused");
    };
  }
};

TEST_F(Signed, AnUnchangedFileIsNotCheckedAgainAndAChangedOneIs) {
  Place("good", entry_);
  SwitchedCheck check;
  VerifierOptions options = Options();
  options.checkSignature = check.check();
  auto verifier = NewWindowsVerifier(options);
  ASSERT_TRUE(Verify(*verifier));
  check.pass = false;
  // The check would refuse now, so a pass proves that the stored stamp was used in its place.
  auto cached = Verify(*verifier);
  EXPECT_TRUE(cached) << cached.error().Message();

  struct Change {
    const char* name;
    std::function<void(Signed&)> apply;
  };
  const Change changes[] = {
      {"replaced by another file", [](Signed& t) {
         // Copied to another name and then renamed over the entry point, so the path gets a file
         // with a different identity.
         Place("no-timestamp", t.dir_ / "new.exe");
         fs::rename(t.dir_ / "new.exe", t.entry_);
       }},
      {"rewritten in place with its old modification time", [](Signed& t) {
         struct stat before {};
         // These times are needed twice: the change time for the wait below, and the access and
         // modification times for putting them back after the write.
         ASSERT_EQ(::stat(t.entry_.c_str(), &before), 0);
         // File times come from the coarse clock: once it has passed the
         // stamp's change time, the rewrite gets another one.
         for (struct timespec now {};;) {
           ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
           // The clock must be strictly later than the recorded change time: seconds decide first,
           // and nanoseconds when the seconds are equal. Without the wait, a quick rewrite could
           // get the same change time and leave the stamp as it was.
           if (now.tv_sec > before.st_ctim.tv_sec ||
               (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec > before.st_ctim.tv_nsec)) {
             break;
           }
           std::this_thread::yield();
         }
         std::string bytes = t.dir_.Read("Program Files/Ostrevale/Saxel/saxel.exe");
         // Flipping one bit guarantees a different byte while the size stays the same.
         bytes[70] = static_cast<char>(bytes[70] ^ 1);
         int fd = ::open(t.entry_.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // Writes the single byte at offset 70 through the existing file, so its identity stays
         // too.
         ASSERT_EQ(::pwrite(fd, bytes.data() + 70, 1, 70), 1);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         // Puts the modification time back. Identity, size and modification time now equal the
         // stored stamp, and the change time alone gives the rewrite away, since setting times
         // updates it as well.
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // The previous change left a file that no stored stamp matches, so a passing check first has
    // to store one for the file as it is now.
    check.pass = true;
    ASSERT_TRUE(Verify(*verifier));
    change.apply(*this);
    check.pass = false;
    auto again = Verify(*verifier);
    ASSERT_FALSE(again);
    // This text comes from the switched check, which shows that the check really ran again.
    EXPECT_EQ(again.error().Message(), "refused");
  }

  // The cache is keyed by publisher too.
  check.pass = true;
  ASSERT_TRUE(Verify(*verifier));
  check.pass = false;
  appdescriptor::Descriptor other = Saxel();
  // Path and stamp are unchanged, but the publisher is half of the cache key, so the stored entry
  // does not apply and the refusing check is asked.
  other.Windows.AuthenticodePublisher = "Somebody Else";
  EXPECT_FALSE(verifier->Verify(context::Context::Background(), {other, entry_}));
  // And each verifier starts with an empty cache.
  EXPECT_FALSE(Verify(*NewWindowsVerifier(options)));
}

TEST_F(Signed, AFailedCheckStoresNothing) {
  Place("good", entry_);
  SwitchedCheck check;
  check.pass = false;
  VerifierOptions options = Options();
  options.checkSignature = check.check();
  auto verifier = NewWindowsVerifier(options);
  // A stamp stored by the failed first attempt would let the second one pass without asking the
  // check.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto pin = Verify(*verifier);
    ASSERT_FALSE(pin) << "attempt " << attempt;
    EXPECT_EQ(pin.error().Message(), "refused");
    // The file was opened before the check ran, so each refusal has to close it again.
    EXPECT_FALSE(HeldOpen(entry_));
  }
}

// Recheck looks at two things: the held file's identity, size and times, and which file the path
// leads to now. The cases disturb one or the other, and an unchanged file must still pass.
TEST_F(Signed, RecheckFailsOnceThePathOrTheHeldFileIsNoLongerTheProvenOne) {
  struct Case {
    const char* name;
    std::function<void(Signed&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"nothing changed", [](Signed&) {}, ""},
      {"moved away and replaced by another file",
       [](Signed& t) {
         fs::rename(t.entry_, t.dir_ / "moved.exe");
         // The new file has the same bytes and signature, but it is another file, and that alone
         // is enough to fail.
         Place("good", t.entry_);
       },
       "the entry point file changed"},
      {"replaced by a rename over it",
       [](Signed& t) {
         Place("good", t.dir_ / "new.exe");
         // The path no longer leads to the held file, although the pin keeps that file open.
         fs::rename(t.dir_ / "new.exe", t.entry_);
       },
       "the entry point file changed"},
      {"appended to in place",
       [](Signed& t) {
         // The path still leads to the held file; its grown size and new times are what differ
         // from the stamp.
         int fd = ::open(t.entry_.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "x", 1), 1);
         ::close(fd);
       },
       "the entry point file changed"},
      {"its times set", [](Signed& t) {
         const struct timespec times[2] = {{1, 0}, {1, 0}};
         // The contents stay the same, but the modification time becomes one second after the
         // epoch and so no longer matches the stamp.
         ASSERT_EQ(::utimensat(AT_FDCWD, t.entry_.c_str(), times, 0), 0);
       },
       "the entry point file changed"},
      {"a FIFO put in its place",
       [](Signed& t) {
         fs::rename(t.entry_, t.dir_ / "moved.exe");
         ASSERT_EQ(::mkfifo(t.entry_.c_str(), 0644), 0);
       },
       "the entry point is not a regular file"},
      {"a socket put in its place",
       [](Signed& t) {
         fs::rename(t.entry_, t.dir_ / "moved.exe");
         BindSocketAt(t.entry_);
       },
       "the entry point is not a regular file"},
      {"a link to it put in its place",
       [](Signed& t) {
         fs::rename(t.entry_, t.dir_ / "moved.exe");
         // The link leads to the very file that is held, yet it is refused, because the path's
         // last component is opened without following links.
         fs::create_symlink(t.dir_ / "moved.exe", t.entry_);
       },
       "the entry point is not a regular file"},
      {"removed", [](Signed& t) { fs::remove(t.entry_); },
       "open entry point: open " + entry_.string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case put at the path, so that Place makes a new regular file.
    fs::remove_all(entry_);
    Place("good", entry_);
    auto pin = Verify(*NewWindowsVerifier(Options()));
    ASSERT_TRUE(pin) << pin.error().Message();
    c.change(*this);
    auto rechecked = (*pin)->Recheck();
    if (c.want.empty()) {
      EXPECT_TRUE(rechecked) << rechecked.error().Message();
    } else {
      ASSERT_FALSE(rechecked);
      EXPECT_EQ(rechecked.error().Message(), c.want);
    }
  }
}

TEST_F(Signed, ReleaseLetsTheFileGoAnyNumberOfTimes) {
  Place("good", entry_);
  auto pin = Verify(*NewWindowsVerifier(Options()));
  ASSERT_TRUE(pin) << pin.error().Message();
  // Shows that HeldOpen does find a held file, without which the negative checks after the release
  // would mean little.
  EXPECT_TRUE(HeldOpen(entry_));
  (*pin)->Release();
  EXPECT_FALSE(HeldOpen(entry_));
  EXPECT_EQ((*pin)->HeldFd(), -1);
  (*pin)->Release();
  // A released pin is refused for that reason even though the file at the path is unchanged.
  auto rechecked = (*pin)->Recheck();
  ASSERT_FALSE(rechecked);
  EXPECT_EQ(rechecked.error().Message(), "the entry point is no longer held");
}

// Four threads make three verifications each, twelve in all, on one verifier, so they share its
// signature and resolution caches.
TEST_F(Signed, ConcurrentVerificationsOfOneVerifier) {
  Place("good", entry_);
  auto verifier = NewWindowsVerifier(Options());
  std::vector<std::thread> threads;
  // The threads only count failures; the test judges the total once all of them have been joined.
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        auto pin = Verify(*verifier);
        // This Recheck comes before any release of the pin, so it has to succeed.
        if (!pin || !(*pin)->Recheck()) {
          ++failures;
          continue;
        }
        // Release runs at the same time as the Recheck that follows. Either may come first, so
        // that Recheck may pass or fail and its result is dropped; what counts is that the two
        // calls can overlap.
        std::thread releaser([&pin] { (*pin)->Release(); });
        (void)(*pin)->Recheck();
        // The releasing thread refers to this round's pin, so it must finish before the pin goes
        // out of scope.
        releaser.join();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace entrypoint
