// Our stand-in of msiexec.exe for a machine without Windows Installer.
//
// "/i <package>" installs a real Windows Installer package: it reads the
// product's properties from the package's database, lays its files out
// under Program Files as their folders say (replacing an older product of
// the same upgrade code first) and records the product in the machine's
// installer state. "/x <product code>" removes the files it recorded, the
// folders they leave empty and the record; what the product did not lay
// down (a file the app wrote beside itself) stays.
// Both run elevated, as Windows Installer raises its own elevation prompt:
// an unelevated call runs itself again through the elevation program and a
// dismissed prompt is the user's cancel. While a call works it holds the
// installer's busy lock; a second installation meanwhile gets the busy
// answer. The answer is a Windows Installer exit code: 0, 1602 canceled,
// 1603 failed, 1605 unknown product, 1618 busy, 1639 bad command line.
//
// A service the package declares (its ServiceInstall table) is registered
// in the services table with its component's key file as its program and
// started after the files are in place, as the package's ServiceControl
// asks; "/x", and an upgrade that replaces the product, stop the services
// whose program is one of the product's files before the files go, and
// unregister them. A service that does not start fails the installation.
//
// A change of the products (change.h) is all or nothing, as Windows
// Installer's transactions are: the new product is laid out beside the
// old, switched in with one rename of its folder and recorded last; a
// failure puts the old product back. It runs in a process of its own (see
// Platform::detach), so the caller's end does not cut it short, and it
// keeps a journal, so that a run killed within it is finished or undone by
// the next run before that does anything else.
//
// "/qn" and "/norestart" change nothing (it shows no dialog and never
// restarts); "/L*v <log>" appends the run's report lines and its exit code
// to that file (never through a link).
//
// It does not run custom actions, create shortcuts or registry values.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msipackage/msipackage.h"
#include "seam/errors/errors.h"

namespace msiexecstandin {

inline constexpr int kSuccess = 0;
inline constexpr int kUserCanceled = 1602;
inline constexpr int kInstallFailure = 1603;
inline constexpr int kUnknownProduct = 1605;
inline constexpr int kAnotherInstallRuns = 1618;
inline constexpr int kInvalidCommandLine = 1639;

// What the stand-in needs of the machine: one table, its Linux realisation
// and fakes in tests.
struct Platform {
  std::function<bool()> elevated;
  // Runs this program again elevated with args; gives the Windows exit code
  // of that run (a dismissed prompt is kUserCanceled).
  std::function<int(const std::vector<std::string>& args)> runElevated;
  // One row of the package's Property table.
  std::function<errors::Result<std::optional<std::string>>(const std::filesystem::path& package, std::string_view name)>
      property;
  // Writes the package's files below folder, laid out by their folders
  // relative to Program Files ("Ostrevale/Zevko/zevko.exe").
  std::function<errors::Result<void>(const std::filesystem::path& package, const std::filesystem::path& folder)>
      extract;
  // The package's ServiceInstall rows; none when absent from the table.
  std::function<errors::Result<std::vector<msipackage::ServiceInstall>>(const std::filesystem::path& package)>
      services;
  // Where failures are told (standard error).
  std::function<void(std::string_view line)> report;
  // Runs a change and gives its exit code, in a process that outlives the
  // caller: the caller's end (its death, or its job killed) ends the
  // waiting, never the change. Empty: the change runs in this process.
  std::function<int(const std::function<int()>& change)> detach{};
};

// self: this program's file, which an unelevated call runs again through
// pkexec. (A test machine's build asks a stand-in of the prompt instead:
// msiexecstandin/testing/standin_seam.h.)
Platform LinuxPlatform(std::filesystem::path self);

// Runs one command line (without the program name) and gives its Windows
// exit code.
int Run(const std::vector<std::string>& args, const Platform& platform);

}  // namespace msiexecstandin
