/*
 * Tests ProjectZevko as a pure function: inputs go in as plain records and the whole row is
 * compared, with no fakes and no running service. A table of named cases goes through Check, which
 * compares state, actions and sentence and, where a case asks for it, further fields. Two small
 * tests cover copied fields and the time format. The last test walks the combinations of the input
 * words and lets Fault look for broken rules instead of exact results. Both the table and that
 * sweep use the same fixed time.
 */
#include "producthub/zevko_row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "seam/timefmt/timefmt.h"

namespace producthub {
namespace {

// Fault compares CheckedAt with this moment written out as text, so the two must be changed
// together.
const context::Time kNow = context::Time(std::chrono::seconds(1772719387));  // 2026-03-05T14:03:07Z

// The offered flags by name, in the fixed order, for readable rows.
std::string Flags(const ActionAvailability& a) {
  // Turns the flags into one string, so a failed comparison prints both lists in words. A healthy,
  // current product gives "Open CheckForUpdates Uninstall", and a row without actions gives the
  // empty string.
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    // The separator goes before each name but the first, so the expected strings in the table
    // carry no space at either end.
    if (!out.empty()) out += " ";
    out += name;
  };
  // The expected strings in the table depend on this order. A flag added to the record must be
  // added here as well, or the table cannot notice it.
  add(a.Install, "Install");
  add(a.Repair, "Repair");
  add(a.Open, "Open");
  add(a.Update, "Update");
  add(a.CheckForUpdates, "CheckForUpdates");
  add(a.Uninstall, "Uninstall");
  add(a.Retry, "Retry");
  add(a.Cancel, "Cancel");
  add(a.Refresh, "Refresh");
  return out;
}

// Builds a record from its stage alone and leaves failure class, phases and operation status
// empty. A case that needs them sets them afterwards, so Onboarding("failed") by itself tests a
// failure that is known from the stage only.
journey::Snapshot Onboarding(std::string stage) {
  journey::Snapshot o;
  o.Stage = std::move(stage);
  o.OpenEnabled = o.Stage == "installed";
  // The projection does not read this flag. Setting it as a real record would lets the stale
  // "installing" cases show that the separate running argument decides.
  o.Busy = o.Stage == "installing";  // what the record says, not what runs
  return o;
}

// The expected part of a row. Check compares the first three fields in each case, so a case that
// leaves one out expects it to be empty.
struct Want {
  std::string state{};
  std::string actions{};
  std::string reason{};
  // From here on a missing value means "not compared", while an empty string is a real
  // expectation: failure_kind "" demands a row without a failure kind.
  std::optional<std::string> failure_kind{};
  std::optional<std::string> truth{};
  std::optional<std::string> installation{};
  std::optional<std::string> operation{};
  std::optional<std::string> operation_status{};
  std::optional<std::string> update_phase{};
  std::optional<std::string> installed_version{};
  std::optional<std::string> available_version{};
};

// One case of the table. The fields follow the parameters of ProjectZevko after the time, so a
// case reads like a call, with its name in front and the expected result at the end.
struct Row {
  const char* why;
  HealthInput health{};
  UpdateInput update{};
  journey::Snapshot onboarding{};
  // Whether an install run is really going on. It is kept apart from the onboarding stage because
  // the two can disagree, and several cases are about just that.
  bool running = false;
  std::vector<RemovalInput> removals{};
  Want want{};
};

// Uses expectations that do not stop the function, so one run reports all the fields of a case
// that differ, and the cases after it still run.
void Check(const Row& r) {
  // Adds the case's name to each failure below; without it a failure would show values but not the
  // case they belong to.
  SCOPED_TRACE(r.why);
  ZevkoSnapshot got = ProjectZevko(kNow, r.health, r.update, r.onboarding, r.running, r.removals);
  EXPECT_EQ(got.ProductID, "zevko");
  EXPECT_EQ(got.State, r.want.state);
  EXPECT_EQ(Flags(got.Actions), r.want.actions);
  EXPECT_EQ(got.Reason, r.want.reason);
  // The guard also protects the dereference, since an optional that is not set must not be read.
  if (r.want.failure_kind) {
    EXPECT_EQ(got.FailureKind, *r.want.failure_kind);
  }
  if (r.want.truth) {
    EXPECT_EQ(got.Truth, *r.want.truth);
  }
  if (r.want.installation) {
    EXPECT_EQ(got.Installation, *r.want.installation);
  }
  if (r.want.operation) {
    EXPECT_EQ(got.Operation, *r.want.operation);
  }
  if (r.want.operation_status) {
    EXPECT_EQ(got.OperationStatus, *r.want.operation_status);
  }
  if (r.want.update_phase) {
    EXPECT_EQ(got.UpdatePhase, *r.want.update_phase);
  }
  if (r.want.installed_version) {
    EXPECT_EQ(got.InstalledVersion, *r.want.installed_version);
  }
  if (r.want.available_version) {
    EXPECT_EQ(got.AvailableVersion, *r.want.available_version);
  }
}

// Shared by the cases that end in the unknown state. Such a row says nothing about the cause, so
// an unreachable node and an unlisted health word expect the same text.
const char kUnavailable[] = "Zevko status is unavailable. Try again.";

// The records before the table are inputs used by several cases or too long to write in place.
// Cases change one circumstance at a time, so a failing name points at the rule that moved. Exact
// sentences are part of the expectation: a change of wording in the projection must be made here
// too.
TEST(ProjectZevkoTest, Rows) {
  // Carries a version, so cases can tell whether the installed version came from the node or from
  // the update service.
  const HealthInput healthy{.State = "healthy", .NodeVersion = "1.2.0"};
  const HealthInput uninstalled{.State = "uninstalled"};
  // The state "not-installed" matters here: it lets the latest version survive the clearing of a
  // fresh row. With the stage "none" the case expects "1.4.0" as the available version.
  const UpdateInput catalog_only{.State = "not-installed", .LatestVersion = "1.4.0"};
  // A complete install failure. On an uninstalled node the stage keeps the row from being cleared
  // as fresh, the failed operation gives "needs-attention", and RetrySafe adds Retry to Cancel and
  // Refresh. Uninstall is missing because the node is known to be uninstalled.
  journey::Snapshot failed_verification = Onboarding("failed");
  failed_verification.Failure = "install";
  failed_verification.OperationPhase = "package_verification";
  failed_verification.OperationStatus = "failed";
  failed_verification.FailedPhase = "package_verification";
  failed_verification.RetrySafe = true;
  // Used with a node that is still starting. The run makes the state "installing" before the
  // unreachable node is considered, and the phase "readiness" picks the sentence "Confirming Zevko
  // is ready."
  journey::Snapshot run_at_readiness = Onboarding("confirming");
  run_at_readiness.OperationPhase = "readiness";
  run_at_readiness.OperationStatus = "running";
  // Has neither a phase nor RetrySafe, so the case expects the general install sentence and no
  // Retry. The failure class alone gives "recovery-needed".
  journey::Snapshot integrity = Onboarding("failed");
  integrity.Failure = "install_integrity";
  // A stage between running and installed, with nothing running. Beside a starting node it must
  // not be taken for an install in progress: the expected state is "unknown".
  journey::Snapshot confirming = Onboarding("confirming");
  // What onboarding answers when it could not act: a refresh of a state
  // file it cannot read, a refresh while another program's install holds
  // the change lock, and a run that the lock refused.
  journey::Snapshot unreadable = Onboarding("failed");
  // The failure class stays empty, which marks onboarding that could not act. Its own sentence is
  // then shown, and the failure kind stays empty although the operation is "install-failed".
  unreadable.Reason = "Onboarding state could not be read. Contact support.";
  journey::Snapshot held_elsewhere = Onboarding("failed");
  held_elsewhere.Reason = "Another onboarding action is already running.";
  // Keeps the sentence of the record above and adds the class "unavailable", which counts as
  // unable to act as well. RetrySafe is the reason this case expects Retry while the one for
  // held_elsewhere does not.
  journey::Snapshot run_refused = held_elsewhere;
  run_refused.Failure = "unavailable";
  run_refused.OperationStatus = "failed";
  run_refused.RetrySafe = true;
  // Differs from failed_verification only in having a sentence. The class "install" means that an
  // install did fail, so the sentence for the failed step must win over this one.
  journey::Snapshot failed_with_sentence = failed_verification;
  failed_with_sentence.Reason = "Zevko installation failed. Try again.";
  // Names no phase and no operation status. The stage still makes it a failed install, the kind
  // becomes "unknown", and the sentence is the general one.
  journey::Snapshot failed_read_back = Onboarding("failed");
  failed_read_back.Failure = "install";
  failed_read_back.RetrySafe = true;

  // Some cases pin down precedence. With an account fault during a running install, the run
  // decides the state ("installing") but the fault decides the actions (Refresh). With a failed
  // update on a stopped node, the state is "unknown" while the kind is still
  // "installation-failed". With two removal records, of which the second is running, the row stays
  // "installed-active", because the first one is empty.
  const Row rows[] = {
      // A product never installed.
      {"uninstalled, catalog checked", uninstalled, catalog_only, Onboarding("none"), false, {},
       {.state = "uninstalled", .actions = "Install", .reason = "Zevko is available to install.",
        .failure_kind = "", .installed_version = "", .available_version = "1.4.0"}},
      {"uninstalled, catalog failed verification", uninstalled,
       {.State = "not-installed", .LatestVersion = "1.4.0", .Failure = "catalog-verification"}, Onboarding("none"),
       false, {},
       {.state = "uninstalled", .actions = "Install",
        .reason = "Zevko is available to install, but the Zevko release catalog could not be verified and was "
                  "treated as unavailable.",
        .failure_kind = "catalog-failed"}},
      {"uninstalled, catalog unreachable is no failure", uninstalled,
       {.State = "not-installed", .LatestVersion = "1.4.0", .Failure = "catalog"}, Onboarding("none"), false, {},
       {.state = "uninstalled", .actions = "Install", .reason = "Zevko is available to install.",
        .failure_kind = ""}},
      {"uninstalled, needs a newer hub", uninstalled,
       {.State = "not-installed", .LatestVersion = "1.4.0", .RequiresNewerHub = true, .MinHubVersion = "0.40.0"},
       Onboarding("none"), false, {},
       {.state = "uninstalled", .actions = "",
        .reason = "Zevko 1.4.0 requires Quorvantide 0.40.0 or later. Update Quorvantide to install Zevko.",
        .failure_kind = "hub-too-old"}},
      {"uninstalled, needs a newer hub, no latest version", uninstalled,
       {.State = "not-installed", .RequiresNewerHub = true, .MinHubVersion = "0.40.0"}, Onboarding("none"), false,
       {},
       {.state = "uninstalled", .actions = "",
        .reason = "The latest Zevko release requires Quorvantide 0.40.0 or later. Update Quorvantide to install "
                  "Zevko.",
        .failure_kind = "hub-too-old"}},
      {"uninstalled, needs a newer hub of no known version", uninstalled,
       {.State = "not-installed", .LatestVersion = "1.4.0", .RequiresNewerHub = true}, Onboarding("none"), false,
       {},
       {.state = "uninstalled", .actions = "",
        .reason = "Zevko 1.4.0 requires a newer version of Quorvantide. Update Quorvantide to install Zevko."}},
      {"a fresh row drops an old version and software change", uninstalled,
       {.State = "current", .InstalledVersion = "1.0.0", .LatestVersion = "1.4.0", .SoftwareChanged = true},
       Onboarding("none"), false, {},
       {.state = "uninstalled", .actions = "Install", .reason = "Zevko is available to install.",
        .operation = "idle", .installed_version = "", .available_version = ""}},
      {"uninstalled while an update applies: no fresh row", uninstalled,
       {.State = "applying", .Phase = "installing"}, Onboarding("none"), false, {},
       {.state = "updating", .actions = "", .reason = "Zevko is being updated.", .operation = "updating",
        .operation_status = "running", .update_phase = "update_installing"}},

      // Installed, in its various conditions.
      {"healthy and current", healthy, {.State = "current"}, Onboarding("installed"), false, {},
       {.state = "installed-active", .actions = "Open CheckForUpdates Uninstall", .reason = "Zevko is ready.",
        .truth = "known", .installation = "installed", .update_phase = ""}},
      {"healthy with an update", healthy, {.State = "available", .LatestVersion = "1.3.0"}, Onboarding("installed"),
       false, {},
       {.state = "update-available", .actions = "Open Update CheckForUpdates Uninstall",
        .reason = "A Zevko update is available.", .available_version = "1.3.0"}},
      {"updating a healthy node offers open", healthy, {.State = "applying", .Phase = "health-checking"},
       Onboarding("installed"), false, {},
       {.state = "updating", .actions = "Open", .reason = "Zevko is being updated.",
        .update_phase = "update_readiness"}},
      {"an update phase outside the table", healthy, {.State = "applying", .Phase = "compacting"},
       Onboarding("installed"), false, {},
       {.state = "updating", .actions = "Open", .reason = "Zevko is being updated.",
        .update_phase = "update_working"}},
      {"no update phase outside an update", healthy, {.State = "current", .Phase = "downloading"},
       Onboarding("installed"), false, {}, {.state = "installed-active", .actions = "Open CheckForUpdates Uninstall",
                                            .reason = "Zevko is ready.", .update_phase = ""}},
      {"update timed out while downloading", healthy,
       {.State = "apply-failed", .Failure = "timeout", .Phase = "downloading"}, Onboarding("installed"), false, {},
       {.state = "needs-attention", .actions = "Open Update CheckForUpdates Uninstall Refresh",
        .reason = "Zevko update took too long. Check its status before retrying.", .failure_kind = "download-failed",
        .operation_status = "failed", .update_phase = "update_downloading"}},
      {"a release published during the update", healthy,
       {.State = "apply-failed", .Failure = "release-changed", .Phase = "downloading"}, Onboarding("installed"), false,
       {},
       {.state = "needs-attention", .actions = "Open Update CheckForUpdates Uninstall Refresh",
        .reason = "A newer Zevko release was published during the update. Zevko was not changed. Check for updates, "
                  "then try again.",
        .failure_kind = "update-failed", .operation_status = "failed", .update_phase = "update_downloading"}},
      {"a degraded update with a failure offers no update", healthy,
       {.State = "degraded", .Failure = "download", .Phase = "downloading"}, Onboarding("installed"), false, {},
       {.state = "needs-attention", .actions = "Open CheckForUpdates Uninstall Refresh",
        .reason = "Zevko could not be downloaded. Check your connection and try again.",
        .failure_kind = "download-failed"}},
      {"a degraded update without a failure is no failed update", healthy, {.State = "degraded"},
       Onboarding("installed"), false, {},
       {.state = "installed-active", .actions = "Open CheckForUpdates Uninstall", .reason = "Zevko is ready.",
        .failure_kind = "", .operation_status = ""}},
      {"a reverted update", healthy, {.State = "reverted"}, Onboarding("installed"), false, {},
       {.state = "needs-attention", .actions = "Open Update CheckForUpdates Uninstall Refresh",
        .reason = "The Zevko update did not complete. Try again.", .failure_kind = "update-reverted",
        .update_phase = "update_working"}},
      {"a failed update on a stopped node", {.State = "stopped"}, {.State = "apply-failed", .Failure = "installation"},
       Onboarding("installed"), false, {},
       {.state = "unknown", .actions = "Uninstall Refresh", .reason = kUnavailable,
        .failure_kind = "installation-failed"}},
      {"applied: the update's version wins", {.State = "healthy", .NodeVersion = "1.2.0"},
       {.State = "applied", .InstalledVersion = "1.3.0"}, Onboarding("installed"), false, {},
       {.state = "installed-active", .actions = "Open CheckForUpdates Uninstall", .reason = "Zevko is ready.",
        .installed_version = "1.3.0"}},
      {"otherwise the node's version", {.State = "healthy", .NodeVersion = "1.2.0"},
       {.State = "current", .InstalledVersion = "1.1.0"}, Onboarding("installed"), false, {},
       {.state = "installed-active", .actions = "Open CheckForUpdates Uninstall", .reason = "Zevko is ready.",
        .installed_version = "1.2.0"}},
      {"degraded node", {.State = "degraded"}, {}, Onboarding("installed"), false, {},
       {.state = "unknown", .actions = "Uninstall Refresh", .reason = kUnavailable, .truth = "unreachable",
        .installation = "unknown"}},
      {"stopped node", {.State = "stopped"}, {}, Onboarding("installed"), false, {},
       {.state = "unknown", .actions = "Uninstall Refresh", .reason = kUnavailable, .truth = "unreachable",
        .installation = "installed"}},
      {"a health word of no meaning here", {.State = "paused"}, {}, Onboarding("none"), false, {},
       {.state = "unknown", .actions = "Uninstall Refresh", .reason = kUnavailable, .truth = "unknown"}},
      // A node that is starting answers nothing yet: it is installed, but
      // nothing about it is confirmed, whatever else is known.
      {"starting node", {.State = "starting", .NodeVersion = "1.2.0"}, {.State = "current"},
       Onboarding("installed"), false, {},
       {.state = "unknown", .actions = "Uninstall Refresh", .reason = kUnavailable, .truth = "unreachable",
        .installation = "installed"}},
      {"starting node with an update on offer", {.State = "starting"},
       {.State = "available", .LatestVersion = "1.3.0"}, Onboarding("installed"), false, {},
       {.state = "unknown", .actions = "Uninstall Refresh", .reason = kUnavailable, .truth = "unreachable"}},
      {"starting node after an install not yet confirmed", {.State = "starting"}, {}, confirming, false, {},
       {.state = "unknown", .actions = "Uninstall Refresh", .reason = kUnavailable, .truth = "unreachable",
        .installation = "installed"}},
      {"crash loop", {.State = "crash-loop"}, {}, Onboarding("installed"), false, {},
       {.state = "needs-attention", .actions = "Uninstall Refresh", .reason = "Zevko needs recovery before it can run.",
        .failure_kind = "recovery-needed", .truth = "known"}},
      {"service registration missing", {.State = "degraded", .Cause = "service-registration-missing"}, {},
       Onboarding("installed"), false, {},
       {.state = "needs-attention", .actions = "Repair Uninstall Refresh",
        .reason = "Zevko\u2019s background service registration is missing. Repair Zevko to restore it without "
                  "removing local product data.",
        .failure_kind = "recovery-needed", .truth = "known"}},
      {"another account runs Zevko",
       {.State = "degraded", .Cause = "zevko-account-different", .Reason = "Zevko runs under another account."}, {},
       Onboarding("installed"), false, {},
       {.state = "needs-attention", .actions = "Uninstall Refresh", .reason = "Zevko runs under another account.",
        .installation = "installed"}},
      {"an account fault without its sentence still explains itself",
       {.State = "degraded", .Cause = "zevko-account-unavailable"}, {}, Onboarding("installed"), false, {},
       {.state = "needs-attention", .actions = "Uninstall Refresh",
        .reason = "Zevko needs attention before it can run."}},

      // The onboarding install.
      {"an account fault during a running install", {.State = "degraded", .Cause = "zevko-account-different"}, {},
       Onboarding("installing"), true, {},
       {.state = "installing", .actions = "Refresh", .reason = "Preparing Zevko.", .operation = "installing"}},
      {"a running install at readiness", {.State = "starting"}, {}, run_at_readiness, true, {},
       {.state = "installing", .actions = "", .reason = "Confirming Zevko is ready.", .operation = "installing",
        .operation_status = "running"}},
      {"a run is going on though the snapshot does not say so yet", uninstalled, catalog_only, Onboarding("none"),
       true, {}, {.state = "installing", .actions = "", .reason = "Preparing Zevko.", .operation = "installing"}},
      {"failed at verification while the node says uninstalled", uninstalled, catalog_only, failed_verification,
       false, {},
       {.state = "needs-attention", .actions = "Retry Cancel Refresh",
        .reason = "The Zevko installer could not be verified. Try again.", .failure_kind = "verification-failed",
        .operation = "install-failed"}},
      {"an install failure is told by its step, not by onboarding's sentence", uninstalled, catalog_only,
       failed_with_sentence, false, {},
       {.state = "needs-attention", .actions = "Retry Cancel Refresh",
        .reason = "The Zevko installer could not be verified. Try again."}},
      {"a failed install read back from the file", uninstalled, catalog_only, failed_read_back, false, {},
       {.state = "needs-attention", .actions = "Retry Cancel Refresh",
        .reason = "Zevko installation did not complete. Try again.", .failure_kind = "unknown"}},

      // Onboarding that could not act says why in the row.
      {"an unreadable state file beside a healthy Zevko", healthy, {.State = "current"}, unreadable, false, {},
       {.state = "needs-attention", .actions = "Uninstall Cancel Refresh",
        .reason = "Onboarding state could not be read. Contact support.", .failure_kind = "",
        .truth = "known", .installation = "installed", .operation = "install-failed"}},
      {"another program's install holds the change lock", uninstalled, catalog_only, held_elsewhere, false, {},
       {.state = "needs-attention", .actions = "Cancel Refresh",
        .reason = "Another onboarding action is already running.", .failure_kind = ""}},
      {"a run the change lock refused", uninstalled, catalog_only, run_refused, false, {},
       {.state = "needs-attention", .actions = "Retry Cancel Refresh",
        .reason = "Another onboarding action is already running.", .operation = "install-failed"}},
      {"a damaged earlier installation", healthy, {.State = "current"}, integrity, false, {},
       {.state = "needs-attention", .actions = "Uninstall Cancel Refresh",
        .reason = "Zevko installation did not complete. Try again.", .failure_kind = "recovery-needed"}},

      // A record left "installing" by a run that was cut off: no run is going on.
      {"stale installing, node degraded", {.State = "degraded"}, {}, Onboarding("installing"), false, {},
       {.state = "unknown", .actions = "Uninstall Refresh", .reason = kUnavailable, .operation = "idle"}},
      {"stale installing, nothing known of the node", {}, {}, Onboarding("installing"), false, {},
       {.state = "unknown", .actions = "Uninstall Refresh", .reason = kUnavailable, .operation = "idle"}},
      {"stale installing, node uninstalled", uninstalled, catalog_only, Onboarding("installing"), false, {},
       {.state = "uninstalled", .actions = "Install", .reason = "Zevko is available to install.",
        .operation = "idle"}},
      {"stale installing, node healthy", healthy, {.State = "current"}, Onboarding("installing"), false, {},
       {.state = "installed-active", .actions = "Open CheckForUpdates Uninstall", .reason = "Zevko is ready."}},
      {"stale installing, registration missing", {.State = "degraded", .Cause = "service-registration-missing"}, {},
       Onboarding("installing"), false, {},
       {.state = "needs-attention", .actions = "Repair Uninstall Refresh",
        .reason = "Zevko\u2019s background service registration is missing. Repair Zevko to restore it without "
                  "removing local product data."}},

      // Removal.
      {"a running removal overrides everything", healthy, {.State = "available"}, Onboarding("installing"), true,
       {{.Running = true, .Phase = "removing"}},
       {.state = "uninstalling", .actions = "", .reason = "Zevko removal is in progress.",
        .operation = "uninstalling"}},
      {"only the first removal snapshot counts", healthy, {.State = "current"}, Onboarding("installed"), false,
       {{}, {.Running = true}},
       {.state = "installed-active", .actions = "Open CheckForUpdates Uninstall", .reason = "Zevko is ready."}},
      {"a finished removal's sentence stays until cleared", uninstalled, catalog_only, Onboarding("none"), false,
       {{.Outcome = "removed", .Reason = "Zevko was removed.", .RetrySafe = false}},
       {.state = "uninstalled", .actions = "Install", .reason = "Zevko was removed."}},
      {"an outcome without a sentence", healthy, {.State = "current"}, Onboarding("installed"), false,
       {{.Outcome = "canceled"}},
       {.state = "installed-active", .actions = "Open CheckForUpdates Uninstall", .reason = "Zevko is ready."}},
  };
  // The projection keeps nothing between calls, so the cases do not depend on their order.
  for (const auto& r : rows) Check(r);
}

// Checks the fields that pass through the projection and are not decided by it. The stage "failed"
// on a healthy node matters: a fresh row would have its phases, its status and its flags cleared.
TEST(ProjectZevkoTest, CopiesRemovalAndOnboardingFields) {
  journey::Snapshot o = Onboarding("failed");
  o.Failure = "install";
  o.FailedPhase = "zevko_startup";
  o.OperationPhase = "zevko_startup";
  o.OperationStatus = "failed";
  o.RetrySafe = true;
  // The update record in this test leaves its own flag false, so the true expected below can come
  // from onboarding alone.
  o.SoftwareChanged = true;
  // Set by hand although the stage is "failed", which shows that the flag is copied without a look
  // at the stage.
  o.EditorOpened = true;
  // The removal has an outcome but is not running, so its fields are copied while the failed
  // install still determines the operation status.
  ZevkoSnapshot row = ProjectZevko(kNow, {.State = "healthy"}, {.State = "current"}, o, false,
                                   {{.Phase = "confirming", .Outcome = "incomplete", .Reason = "r", .RetrySafe = true}});
  EXPECT_EQ(row.UninstallPhase, "confirming");
  EXPECT_EQ(row.UninstallOutcome, "incomplete");
  EXPECT_EQ(row.UninstallReason, "r");
  EXPECT_TRUE(row.UninstallRetrySafe);
  EXPECT_EQ(row.OperationPhase, "zevko_startup");
  EXPECT_EQ(row.FailedPhase, "zevko_startup");
  EXPECT_EQ(row.OperationStatus, "failed");
  // Derived, not copied: the class "install" with the failed phase "zevko_startup" gives this
  // kind.
  EXPECT_EQ(row.FailureKind, "startup-failed");
  EXPECT_TRUE(row.RetrySafe);
  EXPECT_TRUE(row.SoftwareChanged);
  EXPECT_TRUE(row.EditorOpened);
  EXPECT_EQ(row.Reason, "r");  // the removal's sentence, since it has an outcome
}

TEST(ProjectZevkoTest, CheckedAtIsUTCWholeSeconds) {
  // Has both an offset and a fraction, so one value tests two rules. 14:03:07.9 at +02:00 is
  // 12:03:07.9 in UTC, and the fraction is cut off, not rounded up to 08.
  auto local = timefmt::Parse("2026-03-05T14:03:07.9+02:00");
  ASSERT_TRUE(local.has_value());
  // The parsed time comes as whole seconds and a separate nanosecond part. The seconds are
  // converted to nanoseconds before the two are added, so the .9 second reaches the projection and
  // there is a fraction to drop.
  context::Time at(std::chrono::duration_cast<std::chrono::nanoseconds>(local->seconds.time_since_epoch()) +
                   std::chrono::nanoseconds(local->nanoseconds));
  // The records are left empty, since the time is the one input that counts here. It also shows
  // that the projection accepts inputs with nothing filled in.
  EXPECT_EQ(ProjectZevko(at, {}, {}, {}, false).CheckedAt, "2026-03-05T12:03:07Z");
}

// A template, so one helper can search the various word lists whatever their container type. The
// search is linear.
template <class Set>
bool In(const Set& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The first property a projected row breaks, or empty.
std::string Fault(const ZevkoSnapshot& row, bool running, bool removing, bool applying) {
  // The order of the checks matters. The vocabulary comes first, so the later rules compare known
  // words, and the message names the word that was not in its list.
  if (row.ProductID != "zevko") return "product id";
  if (!In(kProductStates, row.State)) return "state " + row.State;
  if (!In(kTruthStates, row.Truth)) return "truth " + row.Truth;
  if (!In(kInstallationStates, row.Installation)) return "installation " + row.Installation;
  if (!In(kUpdateStates, row.Update)) return "update " + row.Update;
  if (!In(kOperationStates, row.Operation)) return "operation " + row.Operation;
  if (!In(kUpdatePhases, row.UpdatePhase)) return "update phase " + row.UpdatePhase;
  if (!In(kZevkoFailureKinds, row.FailureKind)) return "failure kind " + row.FailureKind;
  // Holds for each combination, including those with unlisted words, because the sentence
  // functions end in a general text.
  if (row.Reason.empty()) return "no reason";
  if (row.CheckedAt != "2026-03-05T14:03:07Z") return "checked at " + row.CheckedAt;
  // Returns before the rules below, which do not hold during a removal: a run may be going on as
  // well, and the state is then "uninstalling", not "installing".
  if (removing) {
    if (row.State != kStateUninstalling) return "a removal that is not uninstalling";
    if (row.Actions != ActionAvailability{}) return "an action during a removal";
    return "";
  }
  // "installing" means a run is really going on, nothing else.
  if ((row.State == kStateInstalling) != running) return "installing without a run, or a run not installing";
  // Both states are checked because Uninstall is decided apart from the other actions. Offering it
  // here would let a removal start in the middle of a change.
  if ((row.State == kStateInstalling || row.State == kStateUpdating) && row.Actions.Uninstall) {
    return "uninstall while changing";
  }
  if (row.Truth == kTruthKnown && row.Installation == kInstallationUninstalled && row.Actions.Uninstall) {
    return "uninstall of what is known to be uninstalled";
  }
  // The one resting state in which no action is right: the release cannot be installed by this
  // hub, and the sentence says what to update. Without this exception the next rule would reject
  // the row.
  const bool hub_too_old = row.State == kStateUninstalled && row.FailureKind == kFailureHubTooOld;
  // Compares with a record that has no flag set. A running install and an applying update are
  // excused, since their rows may be without actions until the change ends.
  if (!running && !applying && !hub_too_old && row.Actions == ActionAvailability{}) return "a row without a way out";
  return "";
}

// Every combination of the input states (with the failure and phase words
// cycling through theirs) gives a complete row, and a row that no run, no
// update and no removal holds always offers a way out.
TEST(ProjectZevkoTest, EveryCombinationGivesACompleteRow) {
  // "paused" and the empty string are words the projection does not know. Similar entries below,
  // such as "rolling" and "odd", send the other mappings to their general results too.
  const std::vector<std::string> health_states = {"healthy",    "stopped",     "degraded", "starting",
                                                  "crash-loop", "uninstalled", "paused",   ""};
  const std::vector<std::string> causes = {"", "service-registration-missing", "zevko-account-different",
                                           "zevko-account-unavailable"};
  const std::vector<std::string> update_states = {"checking",     "current",       "available", "applying",
                                                  "applied",      "apply-failed",  "degraded",  "not-installed",
                                                  "update-failed", "reverted",     "rolling",   ""};
  // Not a loop of its own. The failure words and the phase lists are indexed by a counter, which
  // keeps the number of combinations down while still using all the words.
  const std::vector<std::string> update_failures = {"",         "catalog",      "catalog-verification",
                                                    "download", "verification", "installation",
                                                    "confirmation", "authorization", "authorization-canceled",
                                                    "timeout",  "release-changed", "odd"};
  const std::vector<std::string> update_phases = {"", "downloading", "verifying", "installing", "checking",
                                                  "reconnecting", "health-checking", "odd"};
  const std::vector<std::string> stages = {"none", "installing", "confirming", "installed", "failed", ""};
  const std::vector<std::string> classes = {"", "install", "unavailable", "install_integrity", "odd"};
  const std::vector<std::string> statuses = {"", "running", "completed", "failed"};
  const std::vector<std::string> phases = {"",          "release_download", "package_verification",
                                           "application_installation", "zevko_startup", "readiness", "odd"};
  // The three cases that differ for the projection: no record, a running removal, and a finished
  // one whose sentence replaces that of the state.
  const std::vector<std::vector<RemovalInput>> removals = {
      {}, {{.Running = true, .Phase = "removing"}}, {{.Outcome = "incomplete", .Reason = "Removal incomplete."}}};

  // Counts the combinations and also selects the values that are not looped over. It follows from
  // the loop order alone, so a failure comes back with the same values on the next run.
  std::size_t n = 0;
  // The loops give 8 * 4 * 12 * 6 * 5 * 4 * 2 * 3 = 276480 rows. Combinations that make little
  // sense, such as stage "none" with status "failed", are left in, because the projection has to
  // answer them too.
  for (const auto& hs : health_states) {
    for (const auto& cause : causes) {
      for (const auto& us : update_states) {
        for (const auto& stage : stages) {
          for (const auto& cls : classes) {
            for (const auto& status : statuses) {
              for (bool running : {false, true}) {
                for (const auto& removal : removals) {
                  // Raised before use, so the first row has n = 1: the failure word is then
                  // "catalog" and the update phase is empty.
                  ++n;
                  // Half of the rows have no health sentence, so an account fault without one must
                  // still yield a reason.
                  HealthInput health{.State = hs, .Cause = cause, .Reason = n % 2 ? "h" : "", .NodeVersion = "1.0.0"};
                  // The divisors make the gaps meet. At n = 15 the latest version is empty and a
                  // newer hub is needed; at n = 35 the version is there but the minimum hub
                  // version is empty. The phase index moves at a third of the speed of the failure
                  // index, so a failure word meets more than one phase: "timeout" goes with
                  // "installing" at n = 9 and with "odd" at n = 21.
                  UpdateInput update{.State = us,
                                     .LatestVersion = n % 3 ? "1.1.0" : "",
                                     .RequiresNewerHub = n % 5 == 0,
                                     .MinHubVersion = n % 7 ? "0.40.0" : "",
                                     .Failure = update_failures[n % update_failures.size()],
                                     .Phase = update_phases[(n / 3) % update_phases.size()],
                                     .SoftwareChanged = n % 11 == 0};
                  journey::Snapshot o = Onboarding(stage);
                  o.Failure = cls;
                  o.OperationStatus = status;
                  // The two phases move at different speeds and so often disagree. At n = 9 the
                  // current phase is "package_verification" and the failed one is "zevko_startup".
                  o.OperationPhase = phases[n % phases.size()];
                  o.FailedPhase = phases[(n / 2) % phases.size()];
                  o.RetrySafe = n % 4 == 0;
                  ZevkoSnapshot row = ProjectZevko(kNow, health, update, o, running, removal);

                  // Mirrors the rule that the first record alone counts. The test for empty must
                  // come first, because front() on an empty vector is undefined.
                  const bool removing = !removal.empty() && removal.front().Running;
                  // Fault gets the inputs that excuse a row from a rule as separate flags, because
                  // the finished row alone does not show whether a run was really going on.
                  const std::string fault = Fault(row, running, removing, us == "applying");
                  if (!fault.empty()) {
                    // Ends the test at the first broken row, since one wrong rule could otherwise
                    // print thousands of failures. The message lists the looped words and the
                    // update's failure and phase, enough to rebuild most of the case as an entry
                    // in the table above.
                    FAIL() << fault << ": health " << hs << "/" << cause << ", update " << us << "/"
                           << update.Failure << "/" << update.Phase << ", stage " << stage << "/" << cls << "/"
                           << status << ", running " << running << ", removing " << removing;
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace producthub
