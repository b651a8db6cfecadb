/*
 * Exercises the file-backed service manager, registry and installer lock through their public
 * calls, with ProgramData moved into a temporary folder, and checks the answers together with
 * files on disk. The fixture swaps the known-folder table in before a test and back afterwards;
 * the link tests install tables of their own and undo them by destructor. Some tests write files
 * past the API to see how readers take damage, links and replaced folders. Others rewrite a record
 * between two calls, to tell what is remembered from what is read again.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "platform/files.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/lookupscope.h"
#include "platform/machinestate.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"

namespace {

// Moves ProgramData, and so the machine state, into a temporary folder.
class MachineState : public ::testing::Test {
 protected:
  void SetUp() override {
    // A known folder becomes a subfolder named by its enum number, so different folders stay
    // apart. The lambda holds its own copy of the root path and creates nothing, so ProgramData is
    // still missing when a test begins.
    previous_ = platform::SetKnownFolders([root = root_.path()](platform::KnownFolder folder)
                                              -> errors::Result<std::filesystem::path> {
      return root / std::to_string(static_cast<int>(folder));
    });
    // This works before any of the folders exist, because MachineStateFolder resolves the deepest
    // one that does and appends the missing names. The call has to follow SetKnownFolders, or the
    // path would lie in the ProgramData of the previous table.
    services_ = *platform::MachineStateFolder("services");
  }
  void TearDown() override { platform::SetKnownFolders(previous_); }

  // Members are destroyed after TearDown has run, so the table has stopped naming this folder by
  // the time it goes.
  platform::testing::TempDir root_;
  platform::KnownFolderTable previous_;
  std::filesystem::path services_;
};

TEST_F(MachineState, ServiceRecordsLiveAndDie) {
  platform::ServiceRecord zevko{"OstrevaleZevko", ".\\alice", platform::kServiceRunning, 4242};
  ASSERT_TRUE(platform::RegisterService(zevko));
  EXPECT_EQ(*platform::ReadServiceRecord("OstrevaleZevko"), zevko);

  struct stat st{};
  ASSERT_EQ(::stat((services_ / "OstrevaleZevko.json").c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
  // special bit fails here as well as a wrong permission.
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "every account may query a service";
  // The comparison is byte for byte: key order, no spaces, and a closing newline. The start name
  // .\alice holds one backslash, JSON escapes it to two, and the C++ literal doubles those to
  // four.
  EXPECT_EQ(root_.Read(services_.lexically_relative(root_.path()) / "OstrevaleZevko.json"),
            "{\"name\":\"OstrevaleZevko\",\"start_name\":\".\\\\alice\",\"state\":4,\"process_id\":4242}\n");

  // Only the state and the process id are passed, so the start name checked below has to be
  // carried over from the stored record.
  ASSERT_TRUE(platform::SetServiceState("OstrevaleZevko", platform::kServiceStopped, 0));
  auto stopped = *platform::ReadServiceRecord("OstrevaleZevko");
  EXPECT_EQ(stopped.state, platform::kServiceStopped);
  EXPECT_EQ(stopped.process_id, 0u);
  EXPECT_EQ(stopped.start_name, ".\\alice");

  ASSERT_TRUE(platform::DeleteService("OstrevaleZevko"));
  // With the record gone, all three calls must report the same absence, both as the sentinel error
  // and as a Windows code. SetServiceState in particular has to fail here and not make a new
  // record out of the state it was given.
  for (auto gone : {platform::ReadServiceRecord("OstrevaleZevko").error(),
                    platform::DeleteService("OstrevaleZevko").error(),
                    platform::SetServiceState("OstrevaleZevko", platform::kServiceRunning, 1).error()}) {
    EXPECT_TRUE(errors::Is(gone, platform::ErrServiceDoesNotExist)) << gone.Message();
    EXPECT_TRUE(platform::HasWindowsErrorCode(gone, 1060)) << gone.Message();
  }
}

TEST_F(MachineState, ServiceNamesThatCannotBeFilesAreRefused) {
  // The explicit length 3 keeps the NUL inside the last name. Built from the bare literal, the
  // string would end at "a", which is an ordinary name and no test of the rule.
  for (const std::string& name : std::vector<std::string>{"", ".hidden", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    auto refused = platform::RegisterService({name, "alice", 1, 0});
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(platform::HasWindowsErrorCode(refused.error(), 123)) << name;
    // Reading has to refuse these names too, so a name is checked on the way in and on the way
    // out.
    EXPECT_FALSE(platform::ReadServiceRecord(name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(services_.parent_path() / "b.json"));
}

TEST_F(MachineState, DamagedRecordsAreCorruptNotAbsent) {
  // No service has been registered in this test, so nothing has made the folder that the
  // hand-written records go into.
  std::filesystem::create_directories(services_);
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each case breaks one rule. The duplicate key repeats the same value, so repetition itself is
  // refused, not a conflict. 4294967296 is 2^32, one more than 32 bits hold; cut down to 32 bits
  // it would pass as process id 0. The record naming "Other" is well formed but lies in Svc.json,
  // so the name inside must agree with the file's name.
  const Case cases[] = {
      {"not JSON", "{"},
      {"trailing content", R"({"name":"Svc","start_name":"a","state":4,"process_id":1} x)"},
      {"duplicate key", R"({"name":"Svc","name":"Svc","start_name":"a","state":4,"process_id":1})"},
      {"state as text", R"({"name":"Svc","start_name":"a","state":"4","process_id":1})"},
      {"process id beyond 32 bits", R"({"name":"Svc","start_name":"a","state":4,"process_id":4294967296})"},
      {"another service's record", R"({"name":"Other","start_name":"a","state":4,"process_id":1})"},
      {"not an object", "[]"},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file, so a case leaves nothing behind for the next.
    root_.Write(services_.lexically_relative(root_.path()) / "Svc.json", c.bytes);
    auto read = platform::ReadServiceRecord("Svc");
    ASSERT_FALSE(read) << c.what;
    EXPECT_TRUE(platform::HasWindowsErrorCode(read.error(), 1392)) << c.what << ": " << read.error().Message();
    // A caller must be able to tell a damaged record from a service that is not installed, or it
    // might treat the damage as a free name.
    EXPECT_FALSE(errors::Is(read.error(), platform::ErrServiceDoesNotExist)) << c.what;
  }
}

TEST_F(MachineState, LinkedRecordIsNotFollowed) {
  std::filesystem::create_directories(services_);
  // The target is a complete record with the matching name, so following the link would succeed.
  // The link itself is the one reason left for the read to fail.
  root_.Write("elsewhere.json", R"({"name":"Svc","start_name":"mallory","state":4,"process_id":1})");
  std::filesystem::create_symlink(root_ / "elsewhere.json", services_ / "Svc.json");
  auto read = platform::ReadServiceRecord("Svc");
  ASSERT_FALSE(read);
  EXPECT_TRUE(errors::Is(read.error(), platform::ErrSymlink)) << read.error().Message();
}

TEST_F(MachineState, ConfigurationQueryKeepsTheTwoCallProtocol) {
  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", ".\\alice", platform::kServicePaused, 7}));
  auto api = platform::LinuxServiceManager();
  auto manager = *api.open_manager(platform::kSCManagerConnect);
  auto service = *api.open_service(manager, "OstrevaleZevko", platform::kServiceQueryConfig);

  // The first call offers a buffer of 0 bytes and is expected to fail; what it yields is the size
  // written to needed, which the later calls build on.
  std::uint32_t needed = 0;
  auto first = api.query_config(service, 0, needed);
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), platform::ErrInsufficientBuffer));
  EXPECT_TRUE(platform::HasWindowsErrorCode(first.error(), 122));
  ASSERT_GT(needed, 0u);

  std::uint32_t short_needed = 0;
  // Together with the call after it this pins the exact limit: needed - 1 fails and needed
  // succeeds. The size goes to a separate variable so that needed keeps the first answer.
  EXPECT_FALSE(api.query_config(service, needed - 1, short_needed)) << "one byte short is still too small";
  std::uint32_t used = 0;
  auto config = api.query_config(service, needed, used);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->start_name, ".\\alice");

  // Each call needs its own right, as the handle was opened with.
  auto status = api.query_status(service);
  // This handle was opened with the configuration right alone, so the status query is denied with
  // code 5 although the service exists. The handle opened next, with the status right, gets the
  // answer.
  ASSERT_FALSE(status);
  EXPECT_TRUE(platform::HasWindowsErrorCode(status.error(), 5));
  auto for_status = *api.open_service(manager, "OstrevaleZevko", platform::kServiceQueryStatus);
  auto running = api.query_status(for_status);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->current_state, platform::kServicePaused);
  EXPECT_EQ(running->process_id, 7u);

  // A missing service is reported when it is opened, before there is a handle to query.
  auto absent = api.open_service(manager, "NoSuchService", platform::kServiceQueryConfig);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(platform::HasWindowsErrorCode(absent.error(), 1060));
}

// The size the first configuration call gives is the size the second
// needs: both answer from the read made when the handle was opened, so a
// start name rewritten between the two calls cannot make the buffer the
// caller was told of too small. A handle opened afterwards sees the change,
// and the status stays the service's status now.
TEST_F(MachineState, ConfigurationQueryAnswersFromTheHandlesOpening) {
  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", ".\\al", platform::kServiceRunning, 7}));
  auto api = platform::LinuxServiceManager();
  auto manager = *api.open_manager(platform::kSCManagerConnect);
  auto service = *api.open_service(manager, "OstrevaleZevko", platform::kServiceQueryConfig);
  // Opened before the rewrite, like the configuration handle. The two then have to differ: the
  // configuration stays as it was at opening, while the status follows the record.
  auto for_status = *api.open_service(manager, "OstrevaleZevko", platform::kServiceQueryStatus);

  std::uint32_t needed = 0;
  ASSERT_FALSE(api.query_config(service, 0, needed));
  // The name .\al has 4 UTF-16 units, 5 with the terminator, so 10 bytes and 74 in all. The
  // replacement name below has 23 units, 24 with the terminator, which makes 64 + 48 = 112. A
  // second call that read the record again would therefore not fit in the 74 bytes the caller was
  // told of.
  EXPECT_EQ(needed, 64u + 2 * 5) << "the fixed part, then \".\\al\" and its terminator in UTF-16";
  // Registering a name that exists replaces its record, which this test and the scope test below
  // rely on.
  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", ".\\a-much-longer-account", platform::kServiceStopped, 0}));

  std::uint32_t used = 0;
  auto config = api.query_config(service, needed, used);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->start_name, ".\\al");
  EXPECT_EQ(used, needed);

  auto status = api.query_status(for_status);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->current_state, platform::kServiceStopped) << "a status is never an old one";
  EXPECT_EQ(status->process_id, 0u);

  // The new handle goes through both calls again, because the size learned from the old one
  // belongs to the shorter name.
  auto reopened = *api.open_service(manager, "OstrevaleZevko", platform::kServiceQueryConfig);
  std::uint32_t again = 0;
  ASSERT_FALSE(api.query_config(reopened, 0, again));
  auto changed = api.query_config(reopened, again, used);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(changed->start_name, ".\\a-much-longer-account");
}

// Within one span of work the service's configuration is read once: a
// record rewritten in between is seen by the next span, and a status is
// always the status now.
TEST_F(MachineState, ALookupScopeReadsTheConfigurationOnce) {
  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", ".\\alice", platform::kServiceRunning, 7}));
  auto api = platform::LinuxServiceManager();
  auto manager = *api.open_manager(platform::kSCManagerConnect);
  // Opens a fresh handle on every call, so a repeated answer can come from the scope and not from
  // a handle kept open. Failures are returned as text because a fatal gtest assertion cannot be
  // used in a lambda that returns a value.
  auto startName = [&] {
    auto service = api.open_service(manager, "OstrevaleZevko", platform::kServiceQueryConfig);
    if (!service) return std::string("error: ") + service.error().Message();
    // The call that follows is made for the size it leaves here; its failure is expected and
    // dropped.
    std::uint32_t needed = 0;
    (void)api.query_config(*service, 0, needed);
    auto config = api.query_config(*service, needed, needed);
    return config ? config->start_name : std::string("error: ") + config.error().Message();
  };
  {
    platform::LookupScope lookups;
    EXPECT_EQ(startName(), ".\\alice");
    ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", ".\\bob", platform::kServiceStopped, 0}));
    EXPECT_EQ(startName(), ".\\alice") << "one answer within the scope";
    // The open may be answered from the scope, yet the status must come from the record as it is
    // now, which says stopped since the rewrite.
    auto status = api.query_status(*api.open_service(manager, "OstrevaleZevko", platform::kServiceQueryStatus));
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->current_state, platform::kServiceStopped);
    {
      // The inner scope starts with empty maps, so its first question misses and reads the record
      // again. When it ends, the outer scope is current once more with its own first answer.
      platform::LookupScope inner;
      EXPECT_EQ(startName(), ".\\bob") << "an inner scope asks again";
    }
    // Even a deletion goes unseen while the outer scope lives: the answer .\alice dates from
    // before both the rewrite and the deletion.
    ASSERT_TRUE(platform::DeleteService("OstrevaleZevko"));
    EXPECT_EQ(startName(), ".\\alice");
  }
  // No scope is alive here, so the name is looked up directly and the failure is not kept.
  EXPECT_TRUE(startName().starts_with("error: ")) << "the next span reads again: " << startName();
  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", ".\\carol", platform::kServiceRunning, 7}));
  // Opened after the registration on purpose. Had this scope already been alive for the failed
  // lookup above, it would have kept that failure and answered with it.
  platform::LookupScope next;
  EXPECT_EQ(startName(), ".\\carol");
}

TEST_F(MachineState, RegistryStringValues) {
  constexpr std::string_view key = "Software\\Ostrevale\\Zevko";
  // Nothing has been written yet, so the key itself is missing. Further down the key exists and
  // only the value is missing, which is a different error.
  auto missing_key = platform::ReadMachineString(key, "serviceAccount");
  ASSERT_FALSE(missing_key);
  EXPECT_TRUE(errors::Is(missing_key.error(), platform::ErrRegistryKeyNotFound));

  ASSERT_TRUE(platform::WriteMachineString(key, "serviceAccount", ".\\alice"));
  // The second value keeps the key populated, so deleting the first must leave the key and its
  // neighbour in place and report a missing value, not a missing key.
  ASSERT_TRUE(platform::WriteMachineString(key, "other", "x"));
  EXPECT_EQ(*platform::ReadMachineString(key, "serviceAccount"), ".\\alice");
  auto missing_value = platform::ReadMachineString(key, "nothing");
  ASSERT_FALSE(missing_value);
  EXPECT_TRUE(errors::Is(missing_value.error(), platform::ErrRegistryValueNotFound));

  ASSERT_TRUE(platform::DeleteMachineValue(key, "serviceAccount"));
  EXPECT_TRUE(errors::Is(platform::ReadMachineString(key, "serviceAccount").error(),
                         platform::ErrRegistryValueNotFound));
  EXPECT_EQ(*platform::ReadMachineString(key, "other"), "x");

  auto registry = *platform::MachineStateFolder("registry");
  // Shows the layout on disk: the key's parts become folders below HKLM and the last part names a
  // JSON file holding the values. The write replaces the whole file, putting a number where a
  // string is expected.
  root_.Write(registry.lexically_relative(root_.path()) / "HKLM/Software/Ostrevale/Zevko.json",
              R"({"serviceAccount": 5})");
  auto wrong_type = platform::ReadMachineString(key, "serviceAccount");
  ASSERT_FALSE(wrong_type);
  // A value of another type is present, so it gets an error of its own and does not count as not
  // found.
  EXPECT_TRUE(platform::HasWindowsErrorCode(wrong_type.error(), 1630));

  // In order: a step to the parent, an empty part between two backslashes, an empty key, and a
  // forward slash. As parts of the key turn into file names, any of these could name a place other
  // than the key's own.
  for (std::string_view bad : {"Software\\..\\Zevko", "Software\\\\Zevko", "", "Soft/ware"}) {
    EXPECT_FALSE(platform::WriteMachineString(bad, "v", "x")) << bad;
  }
}

// A machine root kept elsewhere and linked in: every facility reaches its
// files at the link's target; a machine-state folder that is itself a link
// is still refused.
TEST(MachineStateThroughALink, FacilitiesFollowALinkAboveTheirFolders) {
  platform::testing::TempDir root;
  std::filesystem::create_directories(root / "kept/var/lib");
  std::filesystem::create_directory_symlink(root / "kept", root / "machine");
  auto previous = platform::SetKnownFolders([linked = root / "machine"](platform::KnownFolder)
                                                -> errors::Result<std::filesystem::path> { return linked / "var/lib"; });
  // Puts the table back even when an ASSERT leaves the test early. It is declared after root, so
  // it is destroyed first and the table is restored before the temporary folder goes.
  struct Restore {
    platform::KnownFolderTable table;
    ~Restore() { platform::SetKnownFolders(table); }
  } restore{previous};

  auto folder = platform::MachineStateFolder("services");
  ASSERT_TRUE(folder) << folder.error().Message();
  // The expected path runs through "kept", not through the link "machine". Taking the canonical
  // root as well allows for a temporary folder that is itself reached through a link.
  EXPECT_EQ(*folder, std::filesystem::canonical(root.path()) / "kept/var/lib/quorvantide-machine/services");

  platform::ServiceRecord zevko{"OstrevaleZevko", ".\\alice", platform::kServiceRunning, 4242};
  ASSERT_TRUE(platform::RegisterService(zevko));
  auto read = platform::ReadServiceRecord("OstrevaleZevko");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, zevko);
  EXPECT_TRUE(std::filesystem::exists(root / "kept/var/lib/quorvantide-machine/services/OstrevaleZevko.json"));
  {
    // The lock is held by the object in busy, so the question has to be asked inside this block.
    // It also shows that a process sees a lock it holds itself.
    auto busy = platform::TryHoldInstallerBusy();
    ASSERT_TRUE(busy) << busy.error().Message();
    auto seen = platform::InstallerBusy();
    ASSERT_TRUE(seen) << seen.error().Message();
    EXPECT_TRUE(*seen);
  }
  ASSERT_TRUE(platform::WriteMachineString("SOFTWARE\\Ostrevale\\Zevko", "Account", "alice"));
  EXPECT_EQ(platform::ReadMachineString("SOFTWARE\\Ostrevale\\Zevko", "Account").value_or(""), "alice");

  // The layer's own folder stays a name that is never followed.
  std::filesystem::rename(root / "kept/var/lib/quorvantide-machine", root / "kept/var/lib/elsewhere");
  // The record is still intact behind the new link, so following it would find the service. The
  // read can fail only because the folder's name is now a link.
  std::filesystem::create_directory_symlink(root / "kept/var/lib/elsewhere", root / "kept/var/lib/quorvantide-machine");
  auto refused = platform::ReadServiceRecord("OstrevaleZevko");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), platform::ErrSymlink)) << refused.error().Message();
}

// ProgramData is held between reads: what changes above it between two
// reads is seen by the second, as a fresh resolution would see it.
TEST(MachineStateThroughALink, ChangesBetweenReadsAreSeen) {
  namespace fs = std::filesystem;
  platform::testing::TempDir root;
  // The two trees differ in the start name they record, "a" or "b", so the answer tells which tree
  // was read.
  for (const char* machine : {"a", "b"}) {
    fs::create_directories(root / machine / "var/lib/quorvantide-machine/services");
    std::ofstream(root / machine / "var/lib/quorvantide-machine/services/Svc.json")
        << R"({"name":"Svc","start_name":")" << machine << R"(","state":4,"process_id":1})";
  }
  fs::create_directory_symlink(root / "a", root / "machine");
  platform::testing::ScopedKnownFolders folders([linked = root / "machine"](platform::KnownFolder)
                                                    -> errors::Result<fs::path> { return linked / "var/lib"; });
  const fs::path real = fs::canonical(root.path());
  // The steps build on one another: each starts from the tree the one before left, so they cannot
  // be reordered or run alone. Giving a folder to account 65534 needs a process with the privilege
  // to change ownership, normally root.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string start_name;  // empty: refused as an unsafe folder
    fs::path folder;
  } steps[] = {
      {"first read", [] {}, "a", real / "a/var/lib/quorvantide-machine/services"},
      {"again", [] {}, "a", real / "a/var/lib/quorvantide-machine/services"},
      {"the machine root linked elsewhere",
       [&] {
         // Removing the link leaves tree "a" untouched, so an answer still taken from the old
         // folder would read "a" without any error.
         fs::remove(root / "machine");
         fs::create_directory_symlink(root / "b", root / "machine");
       },
       "b", real / "b/var/lib/quorvantide-machine/services"},
      {"a folder above made writable by others",
       [&] { fs::permissions(root / "b/var", fs::perms::others_write, fs::perm_options::add); }, "", {}},
      {"closed again", [&] { fs::permissions(root / "b/var", fs::perms::others_write, fs::perm_options::remove); },
       "b", real / "b/var/lib/quorvantide-machine/services"},
      {"a folder above moved aside and another made in its place",
       [&] {
         // A descriptor held on var/lib follows the folder to its new name, where the record still
         // says "b". The answer "c" proves that the held folder was dropped and the path resolved
         // again.
         fs::rename(root / "b/var/lib", root / "b/var/lib.old");
         fs::create_directories(root / "b/var/lib/quorvantide-machine/services");
         std::ofstream(root / "b/var/lib/quorvantide-machine/services/Svc.json")
             << R"({"name":"Svc","start_name":"c","state":4,"process_id":1})";
       },
       "c", real / "b/var/lib/quorvantide-machine/services"},
      {"a folder above given to another account",
       [&] { ASSERT_EQ(::chown((root / "b/var").c_str(), 65534, 65534), 0) << std::strerror(errno); }, "", {}},
      {"given back", [&] { ASSERT_EQ(::chown((root / "b/var").c_str(), ::geteuid(), ::getegid()), 0); }, "c",
       real / "b/var/lib/quorvantide-machine/services"},
  };
  // Decides whether the warm-up reads run. Their 40 rounds exceed kWatchAfter, which is 32, even
  // though the first may only resolve the folder, so the next change meets a watched one. After a
  // refused step they would fail, and are skipped; the refusal has dropped the held folder, so the
  // next step starts with a fresh resolution.
  bool readable = true;  // what the step before left
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Asked often first, the process watches the folders it holds: the
    // change is then seen as the kernel tells it.
    for (int i = 0; readable && i < 40; ++i) ASSERT_TRUE(platform::ReadServiceRecord("Svc"));
    // Set for the next round: it describes the tree once this step's change has been made.
    readable = !step.start_name.empty();
    step.change();
    auto read = platform::ReadServiceRecord("Svc");
    auto folder = platform::MachineStateFolder("services");
    if (step.start_name.empty()) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(errors::Is(read.error(), platform::ErrUnsafeFolder)) << read.error().Message();
      // MachineStateFolder climbs to a parent only past folders that are absent. An unsafe one has
      // to come back as an error, not as a path built below some higher folder.
      ASSERT_FALSE(folder);
      EXPECT_TRUE(errors::Is(folder.error(), platform::ErrUnsafeFolder)) << folder.error().Message();
      continue;
    }
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->start_name, step.start_name);
    ASSERT_TRUE(folder) << folder.error().Message();
    EXPECT_EQ(*folder, step.folder);
  }
}

TEST(WindowsCodes, FoundAnywhereInAChain) {
  auto access = platform::MakeSysError("open", "/x", EACCES);
  // The service error sits one level down, wrapped with %w, and the access error is the second
  // branch. Finding both codes takes a search through wrapping and through every joined branch.
  auto joined = errors::Join(errors::Errorf("outer: %w", platform::ErrServiceDoesNotExist), access);
  EXPECT_TRUE(platform::HasWindowsErrorCode(joined, 1060));
  EXPECT_TRUE(platform::HasWindowsErrorCode(joined, 5));
  EXPECT_FALSE(platform::HasWindowsErrorCode(joined, 2));
  // Both codes are present, so the order given to Join decides: 1060 comes before 5.
  EXPECT_EQ(platform::WindowsErrorCodeOf(joined), 1060) << "the first in the chain";
  EXPECT_FALSE(platform::HasWindowsErrorCode(errors::Errorf("plain: %v", access), 5)) << "%v keeps no code";
}

}  // namespace
