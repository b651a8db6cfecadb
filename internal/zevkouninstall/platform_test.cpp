/*
 * Exercises the live platform against a scripted machine, so that no real mutex, installer,
 * service, registry or process is touched. A platform test fills the fields of a Machine, builds a
 * LivePlatform over its Calls(), calls a method and then compares both the result and what the
 * machine recorded: runs, stat paths, buffer lengths, mutex releases and closes. The fakes also
 * check several arguments themselves, so a wrong mutex name, access mask or registry key fails
 * whichever test makes the call. The calls read and change the Machine they came from, which must
 * therefore outlive the platform. The product code pattern is tested at the end without a machine.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/syserror.h"
#include "zevkoinstall/nativepowershell.h"
#include "zevkoinstall/verification.h"
#include "zevkouninstall/facade.h"

namespace zevkouninstall {
namespace {

using platform::MakeSysError;
using platform::MakeWindowsError;

constexpr std::string_view kCodeA = "{11111111-1111-1111-1111-111111111111}";
constexpr std::string_view kCodeB = "{22222222-2222-2222-2222-222222222222}";

// Owned and destroyed by the code under test, so the counts go through pointers into the Machine,
// where they can still be read after the mutex is gone.
struct FakeMutex final : InstallerMutex {
  errors::Result<std::uint32_t> wait;
  errors::Result<void> release;
  int* releases;
  int* closes;
  FakeMutex(errors::Result<std::uint32_t> w, errors::Result<void> r, int* rel, int* cl)
      : wait(std::move(w)), release(std::move(r)), releases(rel), closes(cl) {}
  // Destruction stands for closing the handle; a handle kept open would leave the count at 0.
  ~FakeMutex() override { ++*closes; }
  errors::Result<std::uint32_t> Wait(std::uint32_t ms) override {
    // A wait of 0 ms only polls: asking whether the installer is busy must not block until it is
    // free.
    EXPECT_EQ(ms, 0u);
    return wait;
  }
  errors::Result<void> Release() override {
    ++*releases;
    return release;
  }
};

// A scripted machine; each field is what the matching call answers.
struct Machine {
  std::optional<errors::Error> openMutex;  // nullopt: opens
  // With the defaults the mutex opens, is acquired at once and is released without error, which
  // reads as "not busy".
  errors::Result<std::uint32_t> wait = 0u;
  errors::Result<void> release{};
  int releases = 0, closes = 0;

  // Looked up before `related`, so an enumeration can be made to fail at a chosen index after
  // earlier indexes have succeeded.
  std::map<std::string, std::uint32_t> enumAnswer;  // index as text → non-zero answer
  std::vector<std::string> related;
  // code → property → (answer, value)
  std::map<std::string, std::map<std::string, std::pair<std::uint32_t, std::string>>> properties;
  // The length offered by each property query, in call order, including queries that then fail or
  // are repeated.
  std::vector<std::uint32_t> bufferLengths;

  std::optional<errors::Error> openService;  // nullopt: registered
  std::map<std::string, errors::Error> statFails;  // path → failure; others exist when in `existing`
  std::vector<std::string> existing;
  // Each path asked about, in order, whether or not it exists; tests use it to see where a search
  // stopped.
  std::vector<std::string> stats;

  std::optional<std::string> registryValue;
  std::optional<errors::Error> deleteFails;
  bool elevatedDeletes = true;  // the elevated script deletes the value

  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  // Matched to `runs` by position, so the count goes on across several calls on the same machine.
  std::vector<int> exitCodes;  // per run; 0 when exhausted
  std::optional<errors::Error> runFails;

  // The lambdas hold `this` and look at the fields when they are called. A test may therefore
  // change a field after building the platform, but must not move or destroy the Machine while the
  // platform is in use.
  SystemCalls Calls() {
    SystemCalls sys;
    sys.open_mutex = [this](std::string_view name,
                            std::uint32_t access) -> errors::Result<std::unique_ptr<InstallerMutex>> {
      EXPECT_EQ(name, "Global\\_MSIExecute");
      EXPECT_EQ(access, 0x100001u);
      if (openMutex) return std::unexpected(*openMutex);
      // The mutex gets copies of the wait and release answers at opening time, but pointers to the
      // shared counters.
      return std::unique_ptr<InstallerMutex>(std::make_unique<FakeMutex>(wait, release, &releases, &closes));
    };
    sys.enum_related_products = [this](std::string_view upgrade, std::uint32_t index, std::string& code) {
      EXPECT_EQ(upgrade, kZevkoUpgradeCode);
      if (auto it = enumAnswer.find(std::to_string(index)); it != enumAnswer.end()) return it->second;
      // Running past the end of the list is the normal end of an enumeration, not a failure; with
      // an empty list index 0 already gives this answer.
      if (index >= related.size()) return kWindowsInstallerNoMoreItems;
      code = related[index];
      return 0u;
    };
    sys.get_product_info = [this](std::string_view code, int context, std::string_view property, std::string& value,
                                  std::uint32_t& length) -> std::uint32_t {
      EXPECT_EQ(context, 4);
      // Recorded before the lookup, so a query for an unknown product or property is counted as
      // well.
      bufferLengths.push_back(length);
      auto product = properties.find(std::string(code));
      // A code put in `related` without an entry in `properties` ends up here: it is enumerated
      // but unknown in the context asked for.
      if (product == properties.end()) return kWindowsInstallerUnknown;
      auto it = product->second.find(std::string(property));
      if (it == product->second.end()) return kWindowsInstallerNoProperty;
      if (it->second.first != 0) return it->second.first;
      // The buffer must also hold a terminator, but the length reported back leaves it out. A
      // value of 600 characters does not fit in 512; the fake answers 600, and the caller has to
      // offer 601 for the second query to succeed.
      if (it->second.second.size() + 1 > length) {
        length = static_cast<std::uint32_t>(it->second.second.size());
        return kWindowsInstallerMoreData;
      }
      value = it->second.second;
      return 0;
    };
    sys.services.open_manager = [](std::uint32_t access) -> errors::Result<platform::ServiceHandle> {
      EXPECT_EQ(access, platform::kSCManagerConnect);
      return platform::ServiceHandle{};
    };
    sys.services.open_service = [this](const platform::ServiceHandle&, std::string_view name,
                                       std::uint32_t access) -> errors::Result<platform::ServiceHandle> {
      EXPECT_EQ(name, "OstrevaleZevko");
      EXPECT_EQ(access, platform::kServiceQueryStatus);
      if (openService) return std::unexpected(*openService);
      return platform::ServiceHandle{.service = std::string(name)};
    };
    sys.services.close_handle = [](const platform::ServiceHandle&) -> errors::Result<void> { return {}; };
    sys.read_machine_string = [this](std::string_view key,
                                     std::string_view value) -> errors::Result<std::optional<std::string>> {
      EXPECT_EQ(key, "Software\\Ostrevale\\Zevko");
      EXPECT_EQ(value, "serviceAccount");
      return registryValue;
    };
    sys.delete_machine_value = [this](std::string_view, std::string_view) -> errors::Result<void> {
      // Checked before the absence of the value, so a test can choose the error even when there is
      // no value to delete.
      if (deleteFails) return std::unexpected(*deleteFails);
      if (!registryValue) return std::unexpected(MakeWindowsError(2, "registry: value not found"));
      registryValue.reset();
      return {};
    };
    sys.stat = [this](const std::filesystem::path& path) -> errors::Result<void> {
      stats.push_back(path.string());
      // A scripted failure wins over `existing`, so a path listed in both is reported as
      // unreadable.
      if (auto it = statFails.find(path.string()); it != statFails.end()) return std::unexpected(it->second);
      if (std::find(existing.begin(), existing.end(), path.string()) != existing.end()) return {};
      return std::unexpected(MakeSysError("stat", path.string(), ENOENT));
    };
    sys.run = [this](const context::Context&, const std::filesystem::path& program,
                     const std::vector<std::string>& args) -> errors::Result<int> {
      // Recorded before any failure, so a program that could not be started still appears in
      // `runs`.
      runs.emplace_back(program.string(), args);
      if (runFails) return std::unexpected(*runFails);
      // This run is already in the list, so its index is size minus one: the first run reads
      // exitCodes[0]. Once the list is used up, runs succeed with 0.
      int code = runs.size() <= exitCodes.size() ? exitCodes[runs.size() - 1] : 0;
      // The script is not interpreted: any run that exits with 0 counts as the deletion. Clearing
      // `elevatedDeletes` gives a run that reports success while the value stays.
      if (code == 0 && elevatedDeletes) registryValue.reset();
      return code;
    };
    sys.known_folder = [](platform::KnownFolder folder) -> errors::Result<std::filesystem::path> {
      // Different answers for the system folder and the rest make a request for the wrong folder
      // show up in the resulting path.
      if (folder == platform::KnownFolder::kSystem) return std::filesystem::path("/sys32");
      return std::filesystem::path("/other");
    };
    return sys;
  }

  // Adds an installer entry whose four properties all answer 0. The order of calls sets the
  // enumeration index; tests then overwrite or erase single properties to script a failure.
  void AddProduct(std::string_view code, std::string state, std::string name, std::string publisher,
                  std::string location) {
    related.emplace_back(code);
    auto& p = properties[std::string(code)];
    p["State"] = {0, std::move(state)};
    p["ProductName"] = {0, std::move(name)};
    p["Publisher"] = {0, std::move(publisher)};
    p["InstallLocation"] = {0, std::move(location)};
  }
};

// The folders are passed in directly, so `known_folder` plays no part here; the paths expected in
// the tests are built on /pf, /sm and /sys32.
LivePlatform Live(Machine& m) { return LivePlatform(m.Calls(), "/pf", "/sm", "/sys32"); }

const context::Context kCtx = context::Context::Background();

TEST(InstallerBusy, FollowsTheMutexAnswers) {
  struct Case {
    const char* name;
    std::optional<errors::Error> open;
    errors::Result<std::uint32_t> wait;
    errors::Result<void> release;
    errors::Result<bool> want;
    int releases;
  };
  auto denied = MakeSysError("open", "/x", EACCES);
  auto waitFailed = errors::New("wait failed");
  auto releaseFailed = errors::New("release failed");
  // A release is expected only after the wait answers 0 or 128, when the mutex is owned. After
  // 258, another answer or a failed wait it is not owned, so the count must stay 0.
  std::vector<Case> cases = {
      {"absent mutex is not busy", MakeSysError("open", "/x", ENOENT), 0u, {}, false, 0},
      {"other open failure is returned", denied, 0u, {}, std::unexpected(denied), 0},
      {"held elsewhere is busy", std::nullopt, 258u, {}, true, 0},
      {"acquired is released and not busy", std::nullopt, 0u, {}, false, 1},
      {"abandoned is released and not busy", std::nullopt, 128u, {}, false, 1},
      {"a failed release is returned", std::nullopt, 0u, std::unexpected(releaseFailed),
       std::unexpected(releaseFailed), 1},
      {"a failed wait is returned", std::nullopt, std::unexpected(waitFailed), {}, std::unexpected(waitFailed), 0},
      {"another wait answer is unavailable", std::nullopt, 1u, {}, std::unexpected(ErrInstallerStateUnavailable), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.openMutex = c.open;
    m.wait = c.wait;
    m.release = c.release;
    auto got = Live(m).InstallerBusy(kCtx);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_TRUE(errors::Is(got.error(), c.want.error()));
    }
    EXPECT_EQ(m.releases, c.releases);
    // A failed open creates no mutex, so there is nothing to close; in the other cases the count
    // must be exactly one, even when the wait or the release failed.
    EXPECT_EQ(m.closes, c.open ? 0 : 1) << "the handle is closed on every way out";
  }
}

TEST(InstallerBusy, AnEndedContextAsksNothing) {
  Machine m;
  auto [ctx, cancel] = context::WithCancel(kCtx);
  cancel();
  auto got = Live(m).InstallerBusy(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), context::Canceled));
  // The default machine would open the mutex and close it again, giving 1; 0 shows that the
  // cancellation was noticed before the opening.
  EXPECT_EQ(m.closes, 0);
}

TEST(RelatedProducts, ListsOnlyMachineWideInstalledProducts) {
  Machine m;
  // The padded state must still count as 5, so the text is expected to be trimmed before it is
  // compared.
  m.AddProduct(kCodeA, " 5\n", "Zevko", "Ostrevale", "C:\\Program Files\\Ostrevale\\Zevko");
  m.AddProduct(kCodeB, "2", "Zevko", "Ostrevale", "");                   // advertised, not installed
  m.related.emplace_back("{33333333-3333-3333-3333-333333333333}");       // per user only: unknown here
  m.AddProduct("{44444444-4444-4444-4444-444444444444}", "5", "Zevko", "", "");
  // Publisher and install location are optional: a property that is missing, or a product unknown
  // to that one query, leaves the field empty and keeps the product in the list.
  m.properties["{44444444-4444-4444-4444-444444444444}"].erase("Publisher");        // 1608
  m.properties["{44444444-4444-4444-4444-444444444444}"]["InstallLocation"] = {1605, ""};
  m.AddProduct("{55555555-5555-5555-5555-555555555555}", "5", "", "", "");
  // The same 1605 on the product name drops the whole product instead of leaving an empty field,
  // and it does not fail the listing.
  m.properties["{55555555-5555-5555-5555-555555555555}"]["ProductName"] = {1605, ""};  // gone meanwhile
  auto got = Live(m).RelatedProducts(kCtx, kZevkoUpgradeCode);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<WindowsProduct> want = {
      {std::string(kCodeA), "Zevko", "Ostrevale", "C:\\Program Files\\Ostrevale\\Zevko", true},
      {"{44444444-4444-4444-4444-444444444444}", "Zevko", "", "", true},
  };
  EXPECT_EQ(*got, want);
}

TEST(RelatedProducts, FailuresAndLimits) {
  {
    Machine m;
    auto got = Live(m).RelatedProducts(kCtx, kZevkoUpgradeCode);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty()) << "no related product is an empty list";
  }
  {
    Machine m;
    m.AddProduct(kCodeA, "5", "Zevko", "Ostrevale", "");
    // Index 0 yields a product and index 1 fails. The product already found must not be returned
    // as if the list were complete.
    m.enumAnswer["1"] = 1610;
    auto got = Live(m).RelatedProducts(kCtx, kZevkoUpgradeCode);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrProductDiscoveryFailed));
  }
  {
    Machine m;
    m.AddProduct(kCodeA, "5", "Zevko", "Ostrevale", "");
    // Unlike 1605 and 1608, another error code on a property fails the whole listing, even for an
    // optional one such as the publisher.
    m.properties[std::string(kCodeA)]["Publisher"] = {1627, ""};
    auto got = Live(m).RelatedProducts(kCtx, kZevkoUpgradeCode);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrProductValidationFailed));
  }
  {
    Machine m;
    std::string longLocation(600, 'x');
    m.AddProduct(kCodeA, "5", "Zevko", "Ostrevale", longLocation);
    auto got = Live(m).RelatedProducts(kCtx, kZevkoUpgradeCode);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().InstallLocation, longLocation) << "read whole after the second query";
    // Four properties are each offered 512 first. Only the 600-character location is refused, and
    // its repeat offers 600 + 1, so the fifth entry is 601.
    EXPECT_EQ(m.bufferLengths, (std::vector<std::uint32_t>{512, 512, 512, 512, 601}));
  }
}

TEST(MSIExecPath, IsInTheSystemFolderWhenItExists) {
  Machine m;
  auto missing = Live(m).MSIExecPath();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrInstallerUnavailable));
  m.existing = {"/sys32/msiexec.exe"};
  EXPECT_EQ(Live(m).MSIExecPath().value(), "/sys32/msiexec.exe");
}

TEST(Run, CarriesANonZeroExitCode) {
  Machine m;
  // The first run succeeds and the second exits with 1602, which has to travel inside the error so
  // that ExitCodeOf can read it back.
  m.exitCodes = {0, 1602};
  auto live = Live(m);
  EXPECT_TRUE(live.Run(kCtx, "/p", {"a"}));
  auto failed = live.Run(kCtx, "/p", {"b"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(ExitCodeOf(failed.error()), 1602);
  m.runFails = MakeSysError("exec", "/p", ENOENT);
  auto notStarted = live.Run(kCtx, "/p", {});
  ASSERT_FALSE(notStarted);
  // A program that never started has no exit code, which lets a caller tell this failure from one
  // reported by the program itself.
  EXPECT_EQ(ExitCodeOf(notStarted.error()), std::nullopt);
}

TEST(RunElevatedPowerShell, RunsTheWrapperOfTheScriptThroughTheSystemPowerShell) {
  Machine m;
  m.exitCodes = {1223};
  auto got = Live(m).RunElevatedPowerShell(kCtx, "Write-Output 'hi'\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(ExitCodeOf(got.error()), 1223);
  ASSERT_EQ(m.runs.size(), 1u);
  const auto& [program, args] = m.runs[0];
  EXPECT_EQ(program, "/sys32/WindowsPowerShell/v1.0/powershell.exe");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(std::vector(args.begin(), args.end() - 1),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand"}));
  // The script is encoded twice: once inside the wrapper, and again with the wrapper as the last
  // argument. Decoding that argument gives the wrapper, which must name the same PowerShell
  // program and hold the encoded script.
  auto wrapper = zevkoinstall::decodePowerShellCommand(args[4]).value();
  EXPECT_EQ(wrapper, elevatedPowerShellWrapper(program, zevkoinstall::encodePowerShellCommand("Write-Output 'hi'\n")));
}

TEST(TrustedArtifactsRemain, ServiceThenFolderThenShortcut) {
  struct Case {
    const char* name;
    bool serviceRegistered;
    std::vector<std::string> existing;
    std::map<std::string, errors::Error> statFails;
    errors::Result<bool> want;
    std::vector<std::string> stats;
  };
  auto denied = MakeSysError("stat", "/pf/Ostrevale/Zevko", EACCES);
  // The last column proves the order and the early stop: a registered service needs no stat, a
  // folder that exists ends the search before the shortcut, and an unreadable folder returns its
  // error although the shortcut exists.
  std::vector<Case> cases = {
      {"service alone", true, {}, {}, true, {}},
      {"folder", false, {"/pf/Ostrevale/Zevko"}, {}, true, {"/pf/Ostrevale/Zevko"}},
      {"shortcut", false, {"/sm/Zevko/Zevko.lnk"}, {}, true, {"/pf/Ostrevale/Zevko", "/sm/Zevko/Zevko.lnk"}},
      {"nothing", false, {}, {}, false, {"/pf/Ostrevale/Zevko", "/sm/Zevko/Zevko.lnk"}},
      {"an unreadable folder is returned", false, {"/sm/Zevko/Zevko.lnk"}, {{"/pf/Ostrevale/Zevko", denied}},
       std::unexpected(denied), {"/pf/Ostrevale/Zevko"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    if (!c.serviceRegistered) m.openService = platform::ErrServiceDoesNotExist;
    m.existing = c.existing;
    m.statFails = c.statFails;
    auto got = Live(m).TrustedArtifactsRemain(kCtx);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
    EXPECT_EQ(m.stats, c.stats);
  }
  Machine failing;
  // Only ErrServiceDoesNotExist means "not registered"; any other error must not be read as
  // absence.
  failing.openService = MakeWindowsError(5, "access denied");
  EXPECT_FALSE(Live(failing).TrustedArtifactsRemain(kCtx)) << "a failed service query is returned";
}

TEST(VerifyAbsent, ProductsServiceAndExecutables) {
  struct Case {
    const char* name;
    bool product, service;
    std::vector<std::string> existing;
    bool want;
  };
  // The first case still has the folder and the shortcut, yet counts as absent: only related
  // products, the service and the two executables matter here, unlike in TrustedArtifactsRemain.
  std::vector<Case> cases = {
      {"all gone", false, false, {"/pf/Ostrevale/Zevko", "/sm/Zevko/Zevko.lnk"}, true},
      {"a related product", true, false, {}, false},
      {"the service", false, true, {}, false},
      {"Zevko.exe", false, false, {"/pf/Ostrevale/Zevko/Zevko.exe"}, false},
      {"zevko-daemon.exe", false, false, {"/pf/Ostrevale/Zevko/zevko-daemon.exe"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    if (c.product) m.AddProduct(kCodeA, "5", "Zevko", "Ostrevale", "");
    if (!c.service) m.openService = platform::ErrServiceDoesNotExist;
    m.existing = c.existing;
    EXPECT_EQ(Live(m).VerifyAbsent(kCtx).value(), c.want);
  }
  Machine m;
  m.openService = platform::ErrServiceDoesNotExist;
  m.statFails.emplace("/pf/Ostrevale/Zevko/Zevko.exe", MakeSysError("stat", "x", EACCES));
  EXPECT_FALSE(Live(m).VerifyAbsent(kCtx)) << "a failure other than absence is returned";
}

TEST(RemoveRetainedAccount, DirectThenElevatedThenChecked) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<errors::Error> deleteFails;
    std::vector<int> exitCodes;
    bool elevatedDeletes;
    std::optional<errors::Error> want;  // nullopt: success
    std::size_t runs;
  };
  auto denied = MakeSysError("open", "/var/lib/quorvantide-machine/registry/HKLM", EACCES);
  // A missing value or key is success without a prompt, also when the Windows error 2 is wrapped
  // in another error. Only a denied deletion leads to an elevated run, and its exit code 0 is not
  // enough: with `elevatedDeletes` false the value is still there and the call must fail.
  std::vector<Case> cases = {
      {"no value: no prompt", std::nullopt, std::nullopt, {}, true, std::nullopt, 0},
      {"no key: no prompt", std::nullopt, errors::Errorf("%w", MakeWindowsError(2, "key")), {}, true, std::nullopt,
       0},
      {"deleted directly", "alice", std::nullopt, {}, true, std::nullopt, 0},
      {"denied: deleted elevated", "alice", denied, {0}, true, std::nullopt, 1},
      {"denied: the prompt refused", "alice", denied, {1223}, true, errors::New("exit"), 1},
      {"denied: the elevated deletion did not stick", "alice", denied, {0}, false, ErrRetainedAccountRemains, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.registryValue = c.value;
    m.deleteFails = c.deleteFails;
    m.exitCodes = c.exitCodes;
    m.elevatedDeletes = c.elevatedDeletes;
    auto got = Live(m).RemoveRetainedAccount(kCtx);
    EXPECT_EQ(got.has_value(), !c.want.has_value());
    if (!got && c.want == ErrRetainedAccountRemains) {
      EXPECT_TRUE(errors::Is(got.error(), ErrRetainedAccountRemains));
    }
    // The refused prompt is recognised by its exit code; the error in the table only marks that a
    // failure is wanted.
    if (!got && c.exitCodes == std::vector<int>{1223}) {
      EXPECT_EQ(ExitCodeOf(got.error()), 1223);
    }
    ASSERT_EQ(m.runs.size(), c.runs);
    if (c.runs == 1) {
      auto wrapper = zevkoinstall::decodePowerShellCommand(m.runs[0].second[4]).value();
      // The fifth argument decodes to the wrapper, which carries the script in encoded form, so
      // the search is for the encoded text.
      EXPECT_NE(wrapper.find(zevkoinstall::encodePowerShellCommand(retainedAccountScript())), std::string::npos);
    }
  }
}

TEST(NewWindowsInstaller, NeedsTheSystemFolder) {
  // An empty path must be refused just like a failed lookup; otherwise msiexec would be looked for
  // relative to nowhere in particular.
  for (auto answer : {errors::Result<std::filesystem::path>(std::unexpected(errors::New("no"))),
                      errors::Result<std::filesystem::path>(std::filesystem::path())}) {
    Machine m;
    auto sys = m.Calls();
    sys.known_folder = [answer](platform::KnownFolder) { return answer; };
    auto got = NewWindowsInstaller(sys);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrSystemDirectoryUnavailable));
  }
  Machine m;
  m.existing = {"/sys32/msiexec.exe"};
  EXPECT_EQ(NewWindowsInstaller(m.Calls()).value().MSIExecPath().value(), "/sys32/msiexec.exe");
}

TEST(ProductCodePattern, AcceptsBracedGuidsInAnyCase) {
  EXPECT_TRUE(IsWindowsProductCode("{5e2d7c41-9a3b-4f68-b1c7-2d94e0a6f853}"));
  EXPECT_TRUE(IsWindowsProductCode(kZevkoUpgradeCode));
  // In turn: no braces, one digit too few, a newline after the closing brace, a letter that is not
  // hexadecimal, and nothing at all. The newline case requires the whole text to match, not just
  // its first line.
  for (auto bad : {"5E2D7C41-9A3B-4F68-B1C7-2D94E0A6F853", "{5E2D7C41-9A3B-4F68-B1C7-2D94E0A6F85}",
                   "{5E2D7C41-9A3B-4F68-B1C7-2D94E0A6F853}\n", "{5E2D7C41-9A3B-4F68-B1C7-2D94E0A6F85G}", ""}) {
    EXPECT_FALSE(IsWindowsProductCode(bad)) << bad;
  }
}

}  // namespace
}  // namespace zevkouninstall
