/*
 * Tests the app hub against fake providers, a scripted permission gateway and a real operation
 * gate. AppWorld wires these to a real hub service; the fakes and the gateway write to one shared
 * call log, so a test can check the order of permission questions and provider calls. The gate's
 * generation is read before an action and tested afterwards to tell whether a catalog operation
 * took place. Expected rows are compared whole, so a changed field shows up even where a test is
 * about something else.
 */
#include "producthub/app_hub.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "producthub/service.h"
#include "producthub/testing/fake_app_provider.h"
#include "producthub/testing/fakes.h"

namespace producthub {
namespace {

using namespace producthub::testing;
using Calls = std::vector<std::string>;

// Spelled out instead of built with UnavailableApp, so that a change to that function's values or
// message fails the tests.
const AppSnapshot kEmptyUnavailable{
    .ProductID = "", .DisplayName = "", .Offered = false, .State = "unknown", .Truth = "unknown",
    .Installation = "unknown", .Update = "unknown", .Operation = "idle", .InstalledVersion = "",
    .AvailableVersion = "", .LatestCheck = "unknown", .Busy = false, .BusyHolder = "",
    .FailureKind = "unavailable", .RetrySafe = false, .Actions = {}, .Extras = {},
    .Message = "This app is not available in this version of Quorvantide.", .CheckedAt = ""};

// The row for an app whose descriptor is known but which cannot be served: only id, name and
// message differ from the empty row.
AppSnapshot UnavailableRow(const std::string& id, const std::string& name) {
  AppSnapshot row = kEmptyUnavailable;
  row.ProductID = id;
  row.DisplayName = name;
  row.Message = name + " is not available in this version of Quorvantide.";
  return row;
}

// An installed Saxel as its provider would show it.
const AppSnapshot kSaxelInstalled{
    .ProductID = "saxel", .DisplayName = "Saxel", .Offered = true, .State = "installed-active", .Truth = "known",
    .Installation = "installed", .Update = "current", .Operation = "idle", .InstalledVersion = "2.0.1",
    .AvailableVersion = "2.0.1", .LatestCheck = "known", .FailureKind = "version-mismatch", .RetrySafe = true,
    .Actions = {.Open = true, .CheckForUpdates = true, .Uninstall = true, .Refresh = true},
    .Extras = {{"profile", "default"}}, .Message = "old sentence", .CheckedAt = "2026-12-16T10:00:00Z"};

// Managed gateway answers per capability, and the calls it got.
class ScriptedManaged final : public productcatalog::CatalogManagedGateway {
 public:
  ScriptedManaged(std::shared_ptr<CallLog> log, std::set<std::string> permitted)
      : log_(std::move(log)), permitted_(std::move(permitted)) {}
  bool Allows(const std::string& product_id, const std::string& capability,
              const std::string& observed_id) const override {
    // Logged before the answer is worked out, so refused questions appear in the log too.
    log_->Add("managed.Allows " + product_id + " " + capability + " " + observed_id);
    // Both ids have to be equal, so a hub that passed a different observed id would be refused.
    return product_id == observed_id && permitted_.contains(capability);
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::set<std::string> permitted_;
};

// A linked hub with two providers. Saxel starts with the installed row, while Corvinel keeps the
// fake's initial one.
struct AppWorld {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeAppProvider> saxel = std::make_shared<FakeAppProvider>("saxel", log);
  std::shared_ptr<FakeAppProvider> corvinel = std::make_shared<FakeAppProvider>("corvinel", log);
  std::shared_ptr<productcatalog::OperationGate> gate = std::make_shared<productcatalog::OperationGate>();
  std::shared_ptr<Service> hub;
  std::shared_ptr<AppHub> apps;

  // The compiled registry; permitted are the catalog's capabilities for
  // every app, or no managed gateway at all.
  explicit AppWorld(std::optional<std::set<std::string>> permitted = std::set<std::string>{
                     "install", "launch", "update", "uninstall"}) {
    saxel->Set(kSaxelInstalled);
    // The null entry checks on each use that absent providers are skipped.
    apps = NewAppHub(false, {corvinel, nullptr, saxel});
    ServiceConfig config;
    // With nullopt the config has no managed gateway at all, which differs from an empty set:
    // there the gateway exists, is asked and refuses.
    if (permitted) config.catalogManaged = std::make_shared<ScriptedManaged>(log, *permitted);
    hub = std::make_shared<Service>(std::move(config));
    AttachCatalogOperationGate(hub, gate);
    LinkAppHub(hub, apps);
  }
};

using Action = std::function<AppSnapshot(AppHub&, const std::string&)>;

struct NamedAction {
  const char* name;
  Action call;
};

// Other tests pick entries by index, such as kActions[2] for OpenApp, and one compares the name
// "Refresh", so order and names matter.
const NamedAction kActions[] = {
    {"Refresh", [](AppHub& a, const std::string& id) { return a.Refresh(id); }},
    {"InstallApp", [](AppHub& a, const std::string& id) { return a.InstallApp(id); }},
    {"OpenApp", [](AppHub& a, const std::string& id) { return a.OpenApp(id); }},
    {"CheckForUpdates", [](AppHub& a, const std::string& id) { return a.CheckForUpdates(id); }},
    {"UpdateApp", [](AppHub& a, const std::string& id) { return a.UpdateApp(id); }},
    {"UninstallApp", [](AppHub& a, const std::string& id) { return a.UninstallApp(id, true); }},
};

TEST(AppHubTest, IdsItCannotServeGetTheEmptyUnavailableRowAndTouchNothing) {
  // The explicit length 7 keeps the zero byte and the x; without it the string would end at
  // "saxel", an id that is served. The other ids differ by case, a trailing space, an invalid
  // UTF-8 byte, extreme length or a path prefix, and zevko is of another lifecycle kind.
  const std::string ids[] = {"", "zevko", "Saxel", "saxel ", "sax\xffl", std::string("saxel\0x", 7), std::string(70000, 's'),
                             "../saxel"};
  for (const auto& action : kActions) {
    for (const auto& id : ids) {
      // Cut to 12 characters so that the 70000-character id does not flood the trace.
      SCOPED_TRACE(std::string(action.name) + " " + id.substr(0, 12));
      AppWorld w;
      // An operation begun after this point makes Allows(before) false, even once it has ended.
      const std::uint64_t before = w.gate->Generation();
      EXPECT_EQ(action.call(*w.apps, id), kEmptyUnavailable);
      EXPECT_EQ(w.log->Changes(), Calls{});
      EXPECT_TRUE(w.gate->Allows(before)) << "no catalog operation for an unserved id";
    }
  }
}

// Each expected list has the permission question first and the provider call second, so a hub that
// called the provider before asking would fail. The two uninstall cases show that the purge flag
// arrives unchanged.
TEST(AppHubTest, EachActionAsksItsCapabilityThenCallsItsProviderOperation) {
  struct Case {
    const char* name;
    Action call;
    Calls calls;
  };
  const Case cases[] = {
      {"InstallApp", kActions[1].call, {"managed.Allows saxel install saxel", "saxel.Install"}},
      {"OpenApp", kActions[2].call, {"managed.Allows saxel launch saxel", "saxel.Open"}},
      {"CheckForUpdates", kActions[3].call, {"managed.Allows saxel update saxel", "saxel.CheckForUpdates"}},
      {"UpdateApp", kActions[4].call, {"managed.Allows saxel update saxel", "saxel.Update"}},
      {"UninstallApp purge", kActions[5].call, {"managed.Allows saxel uninstall saxel", "saxel.Uninstall purge"}},
      {"UninstallApp keep", [](AppHub& a, const std::string& id) { return a.UninstallApp(id, false); },
       {"managed.Allows saxel uninstall saxel", "saxel.Uninstall keep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWorld w;
    EXPECT_EQ(c.call(*w.apps, "saxel"), kSaxelInstalled);
    EXPECT_EQ(w.log->Changes(), c.calls);
  }
}

// Three ways to lack the launch permission have to give the same answer: the provider's row with
// only failure kind, retry flag and message changed. Asking the provider again has to show its old
// values, version-mismatch included.
TEST(AppHubTest, ARefusedActionMarksOnlyItsAnswer) {
  struct Case {
    const char* name;
    std::optional<std::set<std::string>> permitted;
    bool linked;
  };
  const Case cases[] = {
      {"the catalog offers no managed launch", std::set<std::string>{"install", "update", "uninstall"}, true},
      {"no managed gateway", std::nullopt, true},
      {"not linked to the hub service", std::set<std::string>{"launch"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWorld w(c.permitted);
    // This new app hub is never linked. The gateway would permit launch, but the hub has no
    // service through which to ask it.
    if (!c.linked) w.apps = NewAppHub(false, {w.saxel});
    const std::uint64_t before = w.gate->Generation();
    AppSnapshot refused = w.apps->OpenApp("saxel");
    AppSnapshot expected = kSaxelInstalled;
    expected.FailureKind = "action-unavailable";
    expected.RetrySafe = false;
    expected.Message = "This action is not available for Saxel.";
    EXPECT_EQ(refused, expected);
    // Searches the full log, so a call to Open would be found wherever it happened.
    for (const auto& call : w.log->Calls()) EXPECT_FALSE(call.starts_with("saxel.Open")) << call;
    EXPECT_TRUE(w.gate->Allows(before)) << "a refusal begins no catalog operation";
    EXPECT_EQ(w.saxel->Snapshot(), kSaxelInstalled);
    EXPECT_EQ(w.apps->Refresh("saxel"), kSaxelInstalled) << "the next row is the provider's own";
  }
}

// The lists pin down the short circuit: when install is permitted, update is not asked; when
// install is refused, update is asked next. Without a gateway nobody logs a question, so only the
// refresh itself remains.
TEST(AppHubTest, RefreshStartsTheLatestCheckWhenInstallOrUpdateIsPermitted) {
  struct Case {
    const char* name;
    std::optional<std::set<std::string>> permitted;
    Calls calls;
  };
  const Case cases[] = {
      {"install permitted", std::set<std::string>{"install", "update"},
       {"corvinel.Refresh", "managed.Allows corvinel install corvinel", "corvinel.StartLatestCheck"}},
      {"only update permitted", std::set<std::string>{"update"},
       {"corvinel.Refresh", "managed.Allows corvinel install corvinel", "managed.Allows corvinel update corvinel",
        "corvinel.StartLatestCheck"}},
      {"neither permitted", std::set<std::string>{"launch", "uninstall"},
       {"corvinel.Refresh", "managed.Allows corvinel install corvinel",
        "managed.Allows corvinel update corvinel"}},
      {"no managed gateway", std::nullopt, {"corvinel.Refresh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWorld w(c.permitted);
    const std::uint64_t before = w.gate->Generation();
    w.apps->Refresh("corvinel");
    EXPECT_EQ(w.log->Changes(), c.calls);
    EXPECT_TRUE(w.gate->Allows(before)) << "a refresh holds no catalog operation";
  }
}

// The row has to come from StartLatestCheck; the one from the preceding Refresh still says
// "known".
TEST(AppHubTest, RefreshAnswersWithTheLatestCheckRowWhenOneStarts) {
  AppWorld w;
  AppSnapshot checking = kSaxelInstalled;
  checking.LatestCheck = "checking";
  // The provider's row changes once the check has started.
  w.saxel->SetDuringCall([&] {
    // The hook runs inside provider calls, after the call is logged, so the last entry tells which
    // call is running. The row therefore changes in the second call and not already in Refresh.
    if (w.log->Calls().back() == "saxel.StartLatestCheck") w.saxel->Set(checking);
  });
  EXPECT_EQ(w.apps->Refresh("saxel").LatestCheck, "checking");
}

// Covers the operation's whole span: held while the provider runs, ended afterwards, and leaving a
// trace in the generation. Refresh is the exception and has to show none of this.
TEST(AppHubTest, AnActionHoldsACatalogOperationAroundTheProviderCallOnly) {
  for (const auto& action : kActions) {
    SCOPED_TRACE(action.name);
    AppWorld w;
    const std::uint64_t before = w.gate->Generation();
    // Stays empty if the hook never runs, so a provider that was not called fails the comparison
    // instead of passing as "not held".
    std::optional<bool> heldDuringCall;
    // Asking with the current generation rules out a mere generation change as the cause; what is
    // left is an operation still being held.
    w.saxel->SetDuringCall([&] { heldDuringCall = !w.gate->Allows(w.gate->Generation()); });
    action.call(*w.apps, "saxel");
    const bool refresh = std::string_view(action.name) == "Refresh";
    EXPECT_EQ(heldDuringCall, std::optional<bool>(!refresh));
    // The old generation stays valid after Refresh only. After another action it is refused
    // although the operation has ended.
    EXPECT_EQ(w.gate->Allows(before), refresh) << "a catalog check begun before the action is dropped";
    EXPECT_TRUE(w.gate->Allows(w.gate->Generation())) << "the operation ended";
  }
}

// The exception has to reach the caller, and the gate has to be open again afterwards; an
// operation left behind would keep catalog revisions out.
TEST(AppHubTest, TheCatalogOperationEndsWhenTheProviderCallThrows) {
  AppWorld w;
  w.saxel->SetDuringCall([] { throw std::runtime_error("provider failed"); });
  EXPECT_THROW(w.apps->InstallApp("saxel"), std::runtime_error);
  EXPECT_TRUE(w.gate->Allows(w.gate->Generation()));
}

// Saxel marked blocked; an extra provider whose id the registry lacks.
std::shared_ptr<AppHub> BlockedSaxelHub(const AppWorld& w, bool allowBlocked, std::shared_ptr<AppProvider> extra) {
  DescriptorRegistry registry = [] {
    auto all = appdescriptor::All();
    // Changes the local copy only, so the compiled registry stays as it is for other tests.
    for (auto& d : all) {
      if (d.AppID == "saxel") d.Blocked = true;
    }
    return all;
  };
  // extra may be null, in which case the constructor skips it.
  return std::make_shared<AppHub>(allowBlocked, std::vector<std::shared_ptr<AppProvider>>{w.saxel, w.corvinel, extra},
                                  registry);
}

TEST(AppHubTest, ABlockedAppIsUnavailableUnlessBlockedAppsAreAdmitted) {
  AppWorld w;
  auto ghost = std::make_shared<FakeAppProvider>("ghost", w.log);
  auto apps = BlockedSaxelHub(w, false, ghost);
  LinkAppHub(w.hub, apps);
  for (const auto& action : kActions) {
    SCOPED_TRACE(action.name);
    // Saxel is in the registry, so its row has a name; ghost has a provider but no descriptor, so
    // it gets the empty row.
    EXPECT_EQ(action.call(*apps, "saxel"), UnavailableRow("saxel", "Saxel"));
    EXPECT_EQ(action.call(*apps, "ghost"), kEmptyUnavailable);
  }
  EXPECT_EQ(w.log->Changes(), Calls{});
  const auto rows = apps->Rows();
  // Two rows, since ghost's provider adds none.
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at("saxel"), UnavailableRow("saxel", "Saxel"));
  EXPECT_EQ(rows.at("corvinel"), w.corvinel->Snapshot());

  auto admitting = BlockedSaxelHub(w, true, ghost);
  // The permission questions go through the link, so without it OpenApp would answer
  // "action-unavailable" even with blocked apps admitted.
  LinkAppHub(w.hub, admitting);
  EXPECT_EQ(admitting->OpenApp("saxel"), kSaxelInstalled);
  EXPECT_EQ(admitting->Rows().at("saxel"), kSaxelInstalled);
}

// Without providers the registry alone decides which rows exist, and they are unavailable ones.
TEST(AppHubTest, RowsHaveOneRowPerVerbsAppOfTheRegistry) {
  auto log = std::make_shared<CallLog>();
  auto none = NewAppHub(false, {});
  EXPECT_EQ(none->Rows(), (std::map<std::string, AppSnapshot>{{"corvinel", UnavailableRow("corvinel", "Corvinel")},
                                                              {"saxel", UnavailableRow("saxel", "Saxel")}}));
  // zevko has a provider here, but its lifecycle kind is not served, so it gets no row and its
  // install is answered with the empty one.
  auto zevko = std::make_shared<FakeAppProvider>("zevko", log);
  auto saxel = std::make_shared<FakeAppProvider>("saxel", log);
  // The second provider for the same id. Only this one is given the installed row, so the expected
  // result shows which of the two was kept.
  auto later = std::make_shared<FakeAppProvider>("saxel", log);
  later->Set(kSaxelInstalled);
  auto some = NewAppHub(false, {zevko, saxel, later});
  EXPECT_EQ(some->Rows(), (std::map<std::string, AppSnapshot>{{"corvinel", UnavailableRow("corvinel", "Corvinel")},
                                                              {"saxel", kSaxelInstalled}}));
  EXPECT_EQ(some->InstallApp("zevko"), kEmptyUnavailable);
}

TEST(AppHubTest, BusyIsAnyProvidersRowInIdOrderBlockedOnesIncluded) {
  AppWorld w;
  auto apps = BlockedSaxelHub(w, false, nullptr);
  // The log already holds the calls made while the world was set up; only those after this mark
  // are compared.
  const std::size_t before = w.log->Calls().size();
  EXPECT_FALSE(apps->Busy());
  const Calls calls = w.log->Calls();
  // Neither provider is busy, so both are asked, Corvinel first although Saxel was passed first.
  EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
            (Calls{"corvinel.Snapshot", "saxel.Snapshot"}));
  AppSnapshot busy = kSaxelInstalled;
  busy.Busy = true;
  w.saxel->Set(busy);
  EXPECT_TRUE(apps->Busy()) << "a blocked app's provider still counts";
}

// Checks both directions of use: the service's state carries the app rows, and its gate sees a
// busy one.
TEST(AppHubTest, TheLinkedHubServiceShowsTheRowsAndSeesABusyApp) {
  AppWorld w;
  EXPECT_EQ(w.hub->State().Apps.at("saxel"), kSaxelInstalled);
  EXPECT_EQ(w.hub->State().Apps.at("corvinel").ProductID, "corvinel");
  EXPECT_TRUE(w.gate->Allows(w.gate->Generation()));
  AppSnapshot busy = kSaxelInstalled;
  busy.Busy = true;
  w.saxel->Set(busy);
  // No operation is held here; the busy row alone makes the gate refuse.
  EXPECT_FALSE(w.gate->Allows(w.gate->Generation()));
}

// The hub service owns the app hub, so a strong pointer back would form a cycle and keep both
// alive. The weak pointer has to expire once the inner scope drops the last owner.
TEST(AppHubTest, TheLinkDoesNotKeepTheHubServiceAlive) {
  auto log = std::make_shared<CallLog>();
  auto saxel = std::make_shared<FakeAppProvider>("saxel", log);
  auto apps = NewAppHub(false, {saxel});
  std::weak_ptr<Service> weak;
  {
    auto hub = std::make_shared<Service>(ServiceConfig{.catalogManaged = std::make_shared<FakeManaged>(log)});
    LinkAppHub(hub, apps);
    weak = hub;
    // Shows that the permission was given while the service lived, so the refusal below comes from
    // its end.
    EXPECT_EQ(apps->OpenApp("saxel").FailureKind, "");
  }
  EXPECT_TRUE(weak.expired());
  // The app hub itself goes on answering: the provider's row is still served, marked as refused.
  EXPECT_EQ(apps->OpenApp("saxel").FailureKind, "action-unavailable");
}

}  // namespace
}  // namespace producthub
