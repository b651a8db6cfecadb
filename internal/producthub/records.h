// The records the product hub gives the page: one row for Zevko, one row
// per desktop app, and what each row may offer.
//
// Every record is a plain value. Its JSON form (ToJSON) always writes every
// field, in the order declared here, under its fixed key: an empty text is
// "", a false flag false, an empty table {}. Tables are written in
// ascending byte order of their keys. The page checks each word against
// the value sets below and treats anything else as unknown, so these sets
// are a contract with the page; this file only fixes what the program
// sends, not how the page shows it.
//
//   nlohmann::ordered_json body = producthub::ToJSON(snapshot);
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace producthub {

// ProductState: the one word a row is shown by.
inline constexpr std::string_view kStateUnknown = "unknown";
inline constexpr std::string_view kStateUninstalled = "uninstalled";
inline constexpr std::string_view kStateInstalling = "installing";
inline constexpr std::string_view kStateUpdating = "updating";
inline constexpr std::string_view kStateUninstalling = "uninstalling";
inline constexpr std::string_view kStateNeedsAttention = "needs-attention";
inline constexpr std::string_view kStateInstalledActive = "installed-active";
inline constexpr std::string_view kStateUpdateAvailable = "update-available";
inline constexpr std::array kProductStates = {
    kStateUnknown, kStateUninstalled, kStateInstalling, kStateUpdating, kStateUninstalling, kStateNeedsAttention,
    kStateInstalledActive, kStateUpdateAvailable};

// TruthState: the row's picture is confirmed, the product is present but
// cannot be asked, or nothing can be said.
inline constexpr std::string_view kTruthKnown = "known";
inline constexpr std::string_view kTruthUnreachable = "unreachable";
inline constexpr std::string_view kTruthUnknown = "unknown";
inline constexpr std::array kTruthStates = {kTruthKnown, kTruthUnreachable, kTruthUnknown};

// InstallationState.
inline constexpr std::string_view kInstallationInstalled = "installed";
inline constexpr std::string_view kInstallationUninstalled = "uninstalled";
inline constexpr std::string_view kInstallationUnknown = "unknown";
inline constexpr std::array kInstallationStates = {
    kInstallationInstalled, kInstallationUninstalled, kInstallationUnknown};

// UpdateState.
inline constexpr std::string_view kUpdateCurrent = "current";
inline constexpr std::string_view kUpdateUpdating = "updating";
inline constexpr std::string_view kUpdateAvailable = "available";
inline constexpr std::string_view kUpdateUnknown = "unknown";
inline constexpr std::array kUpdateStates = {kUpdateCurrent, kUpdateUpdating, kUpdateAvailable, kUpdateUnknown};

// OperationState: what the hub is doing to the product now ("install-failed"
// only on the Zevko row, after a failed onboarding install).
inline constexpr std::string_view kOperationIdle = "idle";
inline constexpr std::string_view kOperationInstalling = "installing";
inline constexpr std::string_view kOperationInstallFailed = "install-failed";
inline constexpr std::string_view kOperationUpdating = "updating";
inline constexpr std::string_view kOperationUninstalling = "uninstalling";
inline constexpr std::array kOperationStates = {
    kOperationIdle, kOperationInstalling, kOperationInstallFailed, kOperationUpdating, kOperationUninstalling};

// LatestCheck: the app row's background latest-release check.
inline constexpr std::string_view kLatestCheckUnknown = "unknown";
inline constexpr std::string_view kLatestCheckChecking = "checking";
inline constexpr std::string_view kLatestCheckKnown = "known";
inline constexpr std::array kLatestChecks = {kLatestCheckUnknown, kLatestCheckChecking, kLatestCheckKnown};

// UpdatePhase: the current or failed step of a Zevko update; empty when
// there is no step to show.
inline constexpr std::string_view kUpdatePhaseNone = "";
inline constexpr std::string_view kUpdatePhaseChecking = "update_checking";
inline constexpr std::string_view kUpdatePhaseDownloading = "update_downloading";
inline constexpr std::string_view kUpdatePhaseVerifying = "update_verifying";
inline constexpr std::string_view kUpdatePhaseInstalling = "update_installing";
inline constexpr std::string_view kUpdatePhaseRestarting = "update_restarting";
inline constexpr std::string_view kUpdatePhaseReadiness = "update_readiness";
inline constexpr std::string_view kUpdatePhaseWorking = "update_working";
inline constexpr std::array kUpdatePhases = {
    kUpdatePhaseNone, kUpdatePhaseChecking, kUpdatePhaseDownloading, kUpdatePhaseVerifying, kUpdatePhaseInstalling,
    kUpdatePhaseRestarting, kUpdatePhaseReadiness, kUpdatePhaseWorking};

// FailureKind: lower-case hyphenated words; empty means no failure.
inline constexpr std::string_view kFailureNone = "";
inline constexpr std::string_view kFailureCatalogFailed = "catalog-failed";
inline constexpr std::string_view kFailureAuthorizationFailed = "authorization-failed";
inline constexpr std::string_view kFailureDownloadFailed = "download-failed";
inline constexpr std::string_view kFailureVerificationFailed = "verification-failed";
inline constexpr std::string_view kFailureInstallationFailed = "installation-failed";
inline constexpr std::string_view kFailureStartupFailed = "startup-failed";
inline constexpr std::string_view kFailureReadinessFailed = "readiness-failed";
inline constexpr std::string_view kFailureUpdateFailed = "update-failed";
inline constexpr std::string_view kFailureUpdateReverted = "update-reverted";
inline constexpr std::string_view kFailureRecoveryNeeded = "recovery-needed";
inline constexpr std::string_view kFailureHubTooOld = "hub-too-old";
inline constexpr std::string_view kFailureUnknown = "unknown";
// Kinds of app rows only.
inline constexpr std::string_view kFailureAppBusy = "app-busy";
inline constexpr std::string_view kFailureOperationBusy = "operation-busy";
inline constexpr std::string_view kFailureVersionMismatch = "version-mismatch";
inline constexpr std::string_view kFailureContractMismatch = "contract-mismatch";
inline constexpr std::string_view kFailureReleaseChanged = "release-changed";
inline constexpr std::string_view kFailureUninstallFailed = "uninstall-failed";
inline constexpr std::string_view kFailureUninstallIncomplete = "uninstall-incomplete";
inline constexpr std::string_view kFailurePurgeProtected = "purge-protected";
inline constexpr std::string_view kFailureUnavailable = "unavailable";
inline constexpr std::string_view kFailureActionUnavailable = "action-unavailable";
// The kinds the Zevko row sets.
inline constexpr std::array kZevkoFailureKinds = {
    kFailureNone, kFailureCatalogFailed, kFailureAuthorizationFailed, kFailureDownloadFailed,
    kFailureVerificationFailed, kFailureInstallationFailed, kFailureStartupFailed, kFailureReadinessFailed,
    kFailureUpdateFailed, kFailureUpdateReverted, kFailureRecoveryNeeded, kFailureHubTooOld, kFailureUnknown};

// Platform: the only value this build sets, also on Linux, so that the page
// and the catalogs see the program they were written for.
inline constexpr std::string_view kPlatformWindows = "windows";

// What the page may offer on a row. A flag no rule sets is false.
struct ActionAvailability {
  bool Install = false;          // "install"
  bool Repair = false;           // "repair": install again over a damaged installation
  bool Open = false;             // "open"
  bool Update = false;           // "update": install the available update
  bool CheckForUpdates = false;  // "checkForUpdates"
  bool Uninstall = false;        // "uninstall"
  bool Retry = false;            // "retry": run the failed operation again
  bool Cancel = false;           // "cancel": abandon a failed onboarding install
  bool Refresh = false;          // "refresh": ask again for the product's state

  friend bool operator==(const ActionAvailability&, const ActionAvailability&) = default;
};

// The Zevko row, projected afresh on every call (ProjectZevko).
struct ZevkoSnapshot {
  std::string ProductID{};           // "productId": always "zevko"
  std::string State{};               // "state": ProductState
  std::string Truth{};               // "truth": TruthState
  std::string Installation{};        // "installation": InstallationState
  std::string Update{};              // "update": UpdateState
  std::string Operation{};           // "operation": OperationState
  std::string InstalledVersion{};    // "installedVersion"
  std::string AvailableVersion{};    // "availableVersion": the latest release seen
  ActionAvailability Actions{};      // "actions"
  std::string OperationPhase{};      // "operationPhase": the onboarding install's step
  std::string UpdatePhase{};         // "updatePhase": UpdatePhase
  std::string UninstallPhase{};      // "uninstallPhase": the removal's phase
  std::string UninstallOutcome{};    // "uninstallOutcome": the removal's outcome
  std::string UninstallReason{};     // "uninstallReason": the removal's sentence
  bool UninstallRetrySafe = false;   // "uninstallRetrySafe"
  std::string OperationStatus{};     // "operationStatus"
  std::string FailedPhase{};         // "failedPhase": where the onboarding install failed
  std::string FailureKind{};         // "failureKind"
  bool RetrySafe = false;            // "retrySafe": the failed install may be retried safely
  bool SoftwareChanged = false;      // "softwareChanged"
  bool EditorOpened = false;         // "editorOpened"
  std::string Reason{};              // "reason": one sentence ending with what to do
  std::string CheckedAt{};           // "checkedAt": RFC 3339, UTC, whole seconds, "Z"

  friend bool operator==(const ZevkoSnapshot&, const ZevkoSnapshot&) = default;
};

// One app row, filled by the app's provider or, for an app that cannot be
// served, by the app hub.
struct AppSnapshot {
  std::string ProductID{};                      // "productId": empty for an unknown id
  std::string DisplayName{};                    // "displayName"
  bool Offered = false;                         // "offered": a provider serves the row
  std::string State{};                          // "state": ProductState
  std::string Truth{};                          // "truth"
  std::string Installation{};                   // "installation"
  std::string Update{};                         // "update"
  std::string Operation{};                      // "operation"
  std::string InstalledVersion{};               // "installedVersion"
  std::string AvailableVersion{};               // "availableVersion"
  std::string LatestCheck{};                    // "latestCheck": LatestCheck
  bool Busy = false;                            // "busy": an action of this app is running
  std::string BusyHolder{};                     // "busyHolder": who held the change lock
  std::string FailureKind{};                    // "failureKind"
  bool RetrySafe = false;                       // "retrySafe"
  ActionAvailability Actions{};                 // "actions"
  std::map<std::string, std::string> Extras{};  // "extras": extra status values the app reported
  std::string Message{};                        // "message": from AppMessage
  std::string CheckedAt{};                      // "checkedAt": last observation, empty when never

  friend bool operator==(const AppSnapshot&, const AppSnapshot&) = default;
};

// The answer of every call of the hub service.
struct Snapshot {
  std::string Platform{};                     // "platform"
  ZevkoSnapshot Zevko{};                      // "zevko"
  std::map<std::string, AppSnapshot> Apps{};  // "apps": app id to row
  std::string ActionError{};                  // "actionError": why the call's action failed, empty when none

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

nlohmann::ordered_json ToJSON(const ActionAvailability& actions);
nlohmann::ordered_json ToJSON(const ZevkoSnapshot& row);
nlohmann::ordered_json ToJSON(const AppSnapshot& row);
nlohmann::ordered_json ToJSON(const Snapshot& snapshot);

// ToJSON(snapshot), compact; invalid UTF-8 in a text is written as U+FFFD.
std::string Marshal(const Snapshot& snapshot);

}  // namespace producthub
