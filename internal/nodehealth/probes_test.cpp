/*
 * Checks the account, service and software probes twice: over hand-made answers, and over real
 * files in a temporary folder. The first group passes fake tables or lambdas to the "With"
 * variants and to ProbeSoftwarePaths, so each answer or failure can be set exactly. The LiveProbes
 * fixture redirects the known folders, after which the tests register services, write registry
 * values and create links, then call the public probes. Tests in that group build up machine state
 * step by step, so the order of their statements matters. One test also runs the whole health
 * service, to see that probe and dial agree.
 */
#include "nodehealth/probes.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "nodehealth/health.h"
#include "platform/knownfolders.h"
#include "platform/machinestate.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/syserror.h"
#include "platform/testing/tempdir.h"

namespace {

using nodehealth::LaunchdState;
using nodehealth::SoftwareState;
using nodehealth::ZevkoAccountState;

// The SID shared by the fake effective user and the "PC-7\alice" entry; a match in these tests
// rests on the two being equal.
constexpr const char* kAlice = "S-1-22-1-1000";

// The defaults describe a machine where the service runs as the signed-in user, so a test case
// changes only what it is about. The account keys carry the computer name: ".\alice" is found only
// once the probe has turned it into "PC-7\alice".
struct FakeAccounts {
  errors::Result<std::optional<std::string>> service = std::optional<std::string>(".\\alice");
  errors::Result<std::optional<std::string>> retained = std::optional<std::string>();
  errors::Result<std::string> current = std::string(kAlice);
  std::map<std::string, platform::Account> accounts = {
      {"PC-7\\alice", {kAlice, platform::AccountType::kUser}},
      {"PC-7\\bob", {"S-1-22-1-1001", platform::AccountType::kUser}},
      {"PC-7\\staff", {"S-1-22-2-50", platform::AccountType::kGroup}},
      {"PC-7\\nosid", {"", platform::AccountType::kUser}},
  };

  // The lambdas capture this and read the fields when called, so the fake must outlive the table,
  // and changes made to it later are still seen.
  nodehealth::WindowsAccountAPI API() {
    nodehealth::WindowsAccountAPI api;
    api.service_account = [this] { return service; };
    api.retained_account = [this] { return retained; };
    api.current_sid = [this] { return current; };
    api.computer_name = [] { return errors::Result<std::string>("PC-7"); };
    api.lookup_sid = [this](std::string_view name) -> errors::Result<platform::Account> {
      auto it = accounts.find(std::string(name));
      // The match is exact, so a name with stray blanks or an unexpanded ".\" ends here as not
      // found.
      if (it == accounts.end()) return platform::ErrAccountNotFound;
      return it->second;
    };
    return api;
  }
};

// Gives a present value even for a blank name, which keeps "blank account" apart from the empty
// optional that means "no account".
std::optional<std::string> named(const char* name) { return std::string(name); }

// Covers the three states a successful probe can give, and the precedence between the two sources
// of the account name.
TEST(ProbeZevkoAccount, States) {
  struct Case {
    const char* what;
    std::function<void(FakeAccounts&)> arrange;
    ZevkoAccountState want;
  };
  const Case cases[] = {
      {"service runs as the signed-in user", [](FakeAccounts&) {}, ZevkoAccountState::kMatching},
      {"service runs as another user, retained value names us",
       [](FakeAccounts& f) {
         // The two sources disagree on purpose: the retained value alone would give kMatching, so
         // kDifferent shows that the service's account decides.
         f.service = named(".\\bob");
         f.retained = named(".\\alice");
       },
       ZevkoAccountState::kDifferent},
      {"no service, retained value names us",
       [](FakeAccounts& f) {
         f.service = std::optional<std::string>();
         // The blanks around the name must be trimmed before the lookup, since the fake has no key
         // that contains them.
         f.retained = named(" .\\alice ");
       },
       ZevkoAccountState::kMatching},
      {"no service, no retained value", [](FakeAccounts& f) { f.service = std::optional<std::string>(); },
       ZevkoAccountState::kUnbound},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps one case's changes out of the next.
    FakeAccounts f;
    c.arrange(f);
    auto got = nodehealth::ProbeZevkoAccountWith(f.API(), context::Context::Background());
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// Each case breaks one step of the probe and compares the whole message, so the wording and the
// wrapping are both fixed here. An unknown account and one without a SID share a message, as do
// the two failures of the effective user, where the cause "boom" does not show.
TEST(ProbeZevkoAccount, Failures) {
  auto boom = errors::New("boom");
  struct Case {
    const char* what;
    std::function<void(FakeAccounts&)> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"blank start name", [](FakeAccounts& f) { f.service = named("  "); }, "nodehealth: Zevko account is empty"},
      {"service configuration unreadable",
       [&](FakeAccounts& f) { f.service = errors::Result<std::optional<std::string>>(boom); },
       "nodehealth: read Zevko service account: boom"},
      {"retained value unreadable",
       [&](FakeAccounts& f) {
         f.service = std::optional<std::string>();
         f.retained = errors::Result<std::optional<std::string>>(boom);
       },
       "nodehealth: read retained Zevko account: boom"},
      {"bare local prefix", [](FakeAccounts& f) { f.service = named(".\\"); },
       "nodehealth: prepare Zevko account lookup: windowsaccount: local account name is empty"},
      {"a group", [](FakeAccounts& f) { f.service = named(".\\staff"); },
       "nodehealth: Zevko account resolved to a non-user identity (type 2)"},
      {"unknown to the lookup", [](FakeAccounts& f) { f.service = named(".\\carol"); },
       "nodehealth: Zevko account could not be resolved"},
      {"resolved without a SID", [](FakeAccounts& f) { f.service = named(".\\nosid"); },
       "nodehealth: Zevko account could not be resolved"},
      {"effective user unreadable", [&](FakeAccounts& f) { f.current = errors::Result<std::string>(boom); },
       "nodehealth: signed-in account could not be resolved"},
      {"effective user without SID", [](FakeAccounts& f) { f.current = std::string(); },
       "nodehealth: signed-in account could not be resolved"},
  };
  for (const auto& c : cases) {
    FakeAccounts f;
    c.arrange(f);
    auto got = nodehealth::ProbeZevkoAccountWith(f.API(), context::Context::Background());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.want) << c.what;
  }
}

// Only the running state maps to kLoadedRunning; a pending start or a pause counts as not running.
// When registered is false the state number plays no part.
TEST(ProbeLaunchd, ServiceStates) {
  struct Case {
    const char* what;
    errors::Result<nodehealth::ServiceQueryResult> query;
    LaunchdState want;
  };
  const Case cases[] = {
      {"not registered", nodehealth::ServiceQueryResult{false, 0}, LaunchdState::kAbsent},
      {"running", nodehealth::ServiceQueryResult{true, platform::kServiceRunning}, LaunchdState::kLoadedRunning},
      {"stopped", nodehealth::ServiceQueryResult{true, platform::kServiceStopped}, LaunchdState::kLoadedNotRunning},
      {"start pending", nodehealth::ServiceQueryResult{true, platform::kServiceStartPending},
       LaunchdState::kLoadedNotRunning},
      {"paused", nodehealth::ServiceQueryResult{true, platform::kServicePaused}, LaunchdState::kLoadedNotRunning},
  };
  for (const auto& c : cases) {
    auto got = nodehealth::ProbeWindowsServiceWith([&](const context::Context&) { return c.query; },
                                                   context::Context::Background());
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // A failed query must come back as an error that keeps its cause behind the probe's prefix, not
  // as kAbsent.
  auto failed = nodehealth::ProbeWindowsServiceWith(
      [](const context::Context&) -> errors::Result<nodehealth::ServiceQueryResult> {
        return platform::MakeSysError("open", "services", EACCES);
      },
      context::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "nodehealth: query Zevko Windows service: open services: Permission denied");
}

// Both fakes would answer successfully if asked, so the failures can come only from the ended
// context, and the counter staying at 0 shows that it is checked before the first query.
TEST(Probes, EndedDeadlineFailsAtOnce) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  int asked = 0;
  FakeAccounts f;
  auto api = f.API();
  // Replaces just the service lookup, the first question the account probe would ask, with one
  // that counts its calls.
  api.service_account = [&] {
    ++asked;
    return f.service;
  };
  auto account = nodehealth::ProbeZevkoAccountWith(api, ctx);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), context::Canceled);
  auto service = nodehealth::ProbeWindowsServiceWith(
      [&](const context::Context&) -> errors::Result<nodehealth::ServiceQueryResult> {
        ++asked;
        return nodehealth::ServiceQueryResult{true, 4};
      },
      ctx);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error(), context::Canceled);
  EXPECT_EQ(asked, 0);
}

// One executable is enough for kPresent, even after an earlier path could not be read. With
// answers {denied, true} the error is dropped; with {denied, false} it is returned, because
// absence was not established for the first path.
TEST(ProbeSoftwarePaths, FirstFailureIsKeptOnlyWhenNothingIsFound) {
  const std::vector<std::filesystem::path> paths = {"/pf/Zevko.exe", "/pf/zevko-daemon.exe"};
  auto denied = platform::MakeSysError("stat", "/pf/Zevko.exe", EACCES);
  struct Case {
    const char* what;
    std::vector<errors::Result<bool>> answers;
    std::optional<SoftwareState> want;  // nullopt: a failure
  };
  const Case cases[] = {
      {"only the daemon", {false, true}, SoftwareState::kPresent},
      {"neither", {false, false}, SoftwareState::kAbsent},
      {"first unreadable, second missing", {errors::Result<bool>(denied), false}, std::nullopt},
      {"first unreadable, second present", {errors::Result<bool>(denied), true}, SoftwareState::kPresent},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    // Answers are handed out by call order and the path is ignored, so the probe has to ask in
    // list order and at most once per path; a third call would run past the two answers.
    auto got = nodehealth::ProbeSoftwarePaths(paths, [&](const std::filesystem::path&) { return c.answers[next++]; });
    if (c.want) {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, *c.want) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), "inspect Zevko software \"/pf/Zevko.exe\": stat /pf/Zevko.exe: Permission denied");
    // The added text must wrap the cause rather than replace it, so callers can still test for the
    // permission error.
    EXPECT_TRUE(errors::Is(got.error(), platform::ErrPermission));
  }
}

// The live probes over a machine whose state and Program Files lie in a
// temporary folder.
class LiveProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is process-wide and the call returns the one it replaces, kept for TearDown. The
    // lambda owns a copy of the root path and does not depend on the fixture object.
    previous_ = platform::SetKnownFolders([root = root_.path()](platform::KnownFolder folder)
                                              -> errors::Result<std::filesystem::path> {
      switch (folder) {
        case platform::KnownFolder::kProgramFiles: return root / "opt";
        case platform::KnownFolder::kProgramData: return root / "var/lib";
        default: return root / "other";
      }
    });
    // Lies under the "opt" folder that stands for Program Files above. It is created empty, so a
    // probe that finds nothing is judging the executables and not a missing folder.
    zevko_ = root_ / "opt/Ostrevale/Zevko";
    std::filesystem::create_directories(zevko_);
  }
  // Runs before the members are destroyed, so the redirected table is gone by the time the
  // temporary folder is.
  void TearDown() override { platform::SetKnownFolders(previous_); }

  // The name of the effective user, the same identity the live probe compares with; empty when the
  // uid has no passwd entry.
  static std::string me() {
    passwd* p = ::getpwuid(::geteuid());
    return p ? p->pw_name : "";
  }

  platform::testing::TempDir root_;
  platform::KnownFolderTable previous_;
  std::filesystem::path zevko_;
};

// The steps build on each other: nothing, then a retained value, then a service that overrides it,
// then a blank service account, then a registry value of the wrong type.
TEST_F(LiveProbes, AccountFromTheServiceTableThenTheRegistry) {
  auto probe = [] { return nodehealth::ProbeZevkoAccount(context::Context::Background()); };
  EXPECT_EQ(*probe(), ZevkoAccountState::kUnbound);

  ASSERT_TRUE(platform::WriteMachineString(nodehealth::kRetainedAccountKey, nodehealth::kRetainedAccountValue, me()));
  EXPECT_EQ(*probe(), ZevkoAccountState::kMatching) << "no service: the retained account decides";

  // Picks an account that is surely not the effective user: "nobody" as a rule, "root" when the
  // tests themselves run under uid 65534.
  std::string other = ::geteuid() == 65534 ? "root" : "nobody";
  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", other, platform::kServiceRunning, 1}));
  EXPECT_EQ(*probe(), ZevkoAccountState::kDifferent) << "the service configuration wins";

  // The retained value still names the effective user here, so an error instead of kMatching shows
  // that a blank start name does not fall back to it.
  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", "", platform::kServiceRunning, 1}));
  auto blank = probe();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "nodehealth: Zevko account is empty");

  auto registry = *platform::MachineStateFolder("registry");
  // With the service record gone the probe turns to the registry again, where the value is now a
  // number instead of a string. That must be an error, not a missing value.
  std::filesystem::remove(*platform::MachineStateFolder("services") / "OstrevaleZevko.json");
  root_.Write(registry.lexically_relative(root_.path()) / "HKLM/Software/Ostrevale/Zevko.json",
              R"({"serviceAccount": 7})");
  auto wrong_type = probe();
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(platform::HasWindowsErrorCode(wrong_type.error(), 1630)) << wrong_type.error().Message();
}

// One classification takes one answer of Zevko's start name: the account
// probe's and the dial's. A change of the record while it runs is seen by
// the next one.
TEST_F(LiveProbes, OneClassificationOneStartNameTheNextSeesTheChange) {
  std::string other = ::geteuid() == 65534 ? "root" : "nobody";
  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", me(), platform::kServiceRunning, 1}));
  std::vector<std::string> dialed;  // the start name each status request read
  // Stands in for the status request: it reads the start name through its own service manager, as
  // a real dial might, and notes what it saw.
  auto dial = [&](const context::Context&) -> errors::Result<nodeclient::StatusResponse> {
    // Rewritten between the account probe and the dial.
    if (dialed.empty()) {
      // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
      // lambda that returns a value.
      EXPECT_TRUE(platform::RegisterService({"OstrevaleZevko", other, platform::kServiceRunning, 1}));
    }
    auto scm = platform::LinuxServiceManager();
    auto manager = *scm.open_manager(platform::kSCManagerConnect);
    auto service = scm.open_service(manager, "OstrevaleZevko", platform::kServiceQueryConfig);
    std::uint32_t needed = 0;
    // Asks for the size first, as the probe does; the failure is expected and only needed is of
    // use.
    if (service) (void)scm.query_config(*service, 0, needed);
    auto config = service ? scm.query_config(*service, needed, needed) : std::unexpected(service.error());
    dialed.push_back(config ? config->start_name : "error: " + config.error().Message());
    // A refused connection ends the request without a made-up status response; the test needs only
    // the start name that was read.
    return errors::Errorf("%w: the test's", nodeclient::ErrConnRefused);
  };
  auto health = nodehealth::NewService(dial, root_ / "receipt.json");

  auto first = health->Refresh();
  EXPECT_NE(first.cause, nodehealth::kCauseAccountDifferent);
  // The record already names the other account when the dial reads it, yet the dial must still see
  // the first name: the answer is held for the whole Refresh.
  ASSERT_EQ(dialed, std::vector<std::string>{me()}) << "the dial reads what the account probe read";
  auto second = health->Refresh();
  EXPECT_EQ(second.cause, nodehealth::kCauseAccountDifferent) << second.reason;
  // The second Refresh finds the other account and must stop before dialing, so the list does not
  // grow.
  EXPECT_EQ(dialed.size(), 1u) << "no request past the account boundary";
}

// Follows one service record from missing to running to stopping, and at last to a file that
// cannot be parsed.
TEST_F(LiveProbes, ServiceStateFromTheServiceTable) {
  auto probe = [] { return nodehealth::ProbeLaunchd(context::Context::Background()); };
  EXPECT_EQ(*probe(), LaunchdState::kAbsent);
  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", me(), platform::kServiceRunning, 99}));
  EXPECT_EQ(*probe(), LaunchdState::kLoadedRunning);
  ASSERT_TRUE(platform::SetServiceState("OstrevaleZevko", platform::kServiceStopPending, 99));
  EXPECT_EQ(*probe(), LaunchdState::kLoadedNotRunning);
  // A lone brace is broken JSON. A damaged record must be an error and not kAbsent; only the
  // prefix is compared, as the rest is the reader's own text.
  root_.Write((*platform::MachineStateFolder("services") / "OstrevaleZevko.json").lexically_relative(root_.path()),
              "{");
  auto corrupt = probe();
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().Message().starts_with("nodehealth: query Zevko Windows service: "));
}

TEST_F(LiveProbes, SoftwareInProgramFiles) {
  EXPECT_EQ(*nodehealth::ProbeInstalledSoftware(), SoftwareState::kAbsent);
  root_.Write("elsewhere", "");
  // Only the daemon's name is created, and only as a link, so this step shows both that one
  // executable is enough and that the link's target counts.
  std::filesystem::create_symlink(root_ / "elsewhere", zevko_ / "zevko-daemon.exe");
  EXPECT_EQ(*nodehealth::ProbeInstalledSoftware(), SoftwareState::kPresent) << "links are followed";
  // The link itself stays in the folder; with its target gone, stat fails with ENOENT, which the
  // live check reads as not there.
  std::filesystem::remove(root_ / "elsewhere");
  EXPECT_EQ(*nodehealth::ProbeInstalledSoftware(), SoftwareState::kAbsent) << "a dangling link is no file";

  // Root passes over folder permissions, so the unreadable case can be set up only for other
  // users.
  if (::geteuid() != 0) {
    ::chmod(zevko_.c_str(), 0);
    auto unreadable = nodehealth::ProbeInstalledSoftware();
    ::chmod(zevko_.c_str(), 0700);
    // Checked only after the folder's mode is restored, so a failing assertion cannot leave behind
    // a folder that the cleanup is unable to enter.
    ASSERT_FALSE(unreadable);
    // The error names the first path that failed; the daemon's file name does not contain this
    // capitalized text.
    EXPECT_NE(unreadable.error().Message().find("Zevko.exe"), std::string::npos);
  }
}

}  // namespace
