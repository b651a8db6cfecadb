// What the onboarding journey shows of itself: the record every onboarding
// operation returns and every progress report of an install run carries.
// The product hub reads it to project the Zevko row.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace journey {

// The steps of an install run, in the order a run passes them; empty when
// no step has been reported yet.
inline constexpr std::string_view kPhaseReleaseDownload = "release_download";
inline constexpr std::string_view kPhasePackageVerification = "package_verification";
inline constexpr std::string_view kPhaseApplicationInstallation = "application_installation";
inline constexpr std::string_view kPhaseZevkoStartup = "zevko_startup";
inline constexpr std::string_view kPhaseReadiness = "readiness";
inline constexpr std::array kOperationPhases = {kPhaseReleaseDownload, kPhasePackageVerification,
                                                kPhaseApplicationInstallation, kPhaseZevkoStartup, kPhaseReadiness};

// The status of a step, or of the run once it ended; empty when none.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::array kOperationStatuses = {kStatusRunning, kStatusCompleted, kStatusFailed};

struct Snapshot {
  std::string Stage{};             // "stage": the stage of the record it was made from
  bool OpenEnabled = false;        // "openEnabled": the stage is "installed"
  bool EditorOpened = false;       // "editorOpened": set only by a successful open
  bool Busy = false;               // "busy": the record says an install is in progress
  std::string Reason{};            // "reason": a user sentence, empty on plain success
  std::string Failure{};           // "failure": the record's failure class
  std::string OperationPhase{};    // "operationPhase": current (or last) step of the run
  std::string OperationStatus{};   // "operationStatus": status of that step or of the run
  std::string FailedPhase{};       // "failedPhase": the step at which the run failed
  bool RetrySafe = false;          // "retrySafe": the failed run may be started again safely
  bool SoftwareChanged = false;    // "softwareChanged": this run changed installed software

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace journey
