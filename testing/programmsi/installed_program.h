// This build's program installed on a test machine, with the program's own
// release channel beside it: the page's test host runs the window's
// services as that installed program, so that its self-update is eligible,
// finds, downloads and verifies a newer release and hands over for real.
//
// On the machine (installmachine::Machine, whose known folders the process
// has) the program's signed MSI is installed by the msiexec stand-in into
// "<Program Files>/Ostrevale/Quorvantide", unless a product of the
// program's upgrade code of this version is installed there already (the
// same machine started again). Its maker's certificate authority is in the
// machine's trust store (SSL_CERT_FILE: the system's certificates and
// every authority this machine was given), as a Windows test machine holds
// a test root; the probe's signature check runs against that store. The
// elevation prompt is a stand-in (prompt(), which the window's hand-over
// is given, and QUORVANTIDE_PKEXEC for the test machine's stand-ins it
// starts) that runs what it is asked to, and the installed updater is replaced by a stand-in that
// records its arguments, one run a line: a hand-over starts and ends there.
//
// The channel "quorvantide-production" is served by a release server of
// its own on 127.0.0.1 and offers, from the start, the next minor version.
// Given a test machine's build, each version's package carries that build
// rewritten to the version (ProgramsOfVersion in programmsi.h) and the
// channel is signed with the test machine's channel key, which that
// build's window module and updater trust: a release its updater installs.
// Each version's package is built once per machine and kept, so that a
// version keeps its bytes (the program remembers the digest of every
// release it saw), and the channel's generation rises across starts.
//
//   auto program = TRY(programmsi::InstalledProgram::Start(folder / "program", "0.1.0", lockFile));
//   options.selfUpdateReleases = {program->baseURL(), program->trustKeys(), program->caPEM(),
//                                 program->executable().string(), program->prompt()};
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "msifixture/msifixture.h"
#include "programmsi/programmsi.h"
#include "releaseserver/releaseserver.h"
#include "seam/errors/errors.h"

namespace programmsi {

class InstalledProgram {
 public:
  // folder keeps the machine's packages, trust store, prompt and the
  // updater's runs; version is this build's; changeLock is the program's
  // change lock file.
  static errors::Result<std::unique_ptr<InstalledProgram>> Start(const std::filesystem::path& folder,
                                                                 const std::string& version,
                                                                 const std::filesystem::path& changeLock);
  // The same with the packages of a test machine's build (its window
  // module and updater as built). With realUpdater, the installed updater
  // is that build's, which installs what it is handed, and a later release
  // it installed on an earlier start stays the installed one.
  static errors::Result<std::unique_ptr<InstalledProgram>> Start(const std::filesystem::path& folder,
                                                                 const std::string& version,
                                                                 const std::filesystem::path& changeLock,
                                                                 const std::optional<ProgramFiles>& testMachineBuild,
                                                                 bool realUpdater = false);
  // Puts the process's trust store and prompt back.
  ~InstalledProgram();
  InstalledProgram(const InstalledProgram&) = delete;
  InstalledProgram& operator=(const InstalledProgram&) = delete;

  const std::string& installedVersion() const { return installed_; }
  const std::string& offeredVersion() const { return offered_; }
  // "<Program Files>/Ostrevale/Quorvantide/Quorvantide.exe"
  const std::filesystem::path& executable() const { return executable_; }
  // The stand-in of the elevation prompt: grants unless declined.
  std::filesystem::path prompt() const { return folder_ / "pkexec"; }
  // The channel's server, its signing keys and its certificate authority.
  std::string baseURL() const;
  std::map<std::string, std::string> trustKeys() const;
  const std::string& caPEM() const;

  // Answers one command line with one line, or nullopt when the command is
  // none of these:
  //   program-versions                 program <installed> installed, <offered> offered
  //   publish-program <version>        published program <version>
  //   hold-program <version>           holding program <version>
  //   break-program-digest <version>   broke program <version>
  //   drop-program-connection          program connection dropped
  //   restore-program-releases         program releases restored
  //   decline-prompt                   prompt declined
  //   accept-prompt                    prompt accepted
  //   previous-update <outcome>        laid down <outcome> <id>
  //   transactions                     transactions: <id> <state> [<flag>...]; ... (or none)
  //   updater-runs                     updater runs: <count> <arguments>; ... (or none)
  //   change-lock                      change lock free | change lock held
  // or "error <text>". A published version is the channel's only release;
  // while its package is built, a request of the channel waits for it.
  // A held package sends half its bytes and holds the rest; a broken one
  // sends other bytes of its size; with the connection dropped every
  // answer of the channel ends half-way. Restoring ends all three. A
  // declined elevation prompt is dismissed until accepted again. The
  // outcome is "succeeded", "restart-required" or "failed": the user's
  // transaction record as the program leaves it at a hand-over and the
  // updater's result record of that outcome, read at the next start. The
  // flags of a transaction are "replacement-requested", "reported" and
  // "package" (its package is still there).
  std::optional<std::string> Answer(const std::string& line);

 private:
  InstalledProgram() = default;
  errors::Result<std::string> PackageOf(const std::string& version);
  errors::Result<void> Publish(const std::string& version);
  errors::Result<void> PublishNow(const std::string& version);
  errors::Result<std::string> LayDownPreviousUpdate(const std::string& outcome);
  void ClearFaults();

  std::filesystem::path folder_;
  std::string installed_;
  std::string offered_;
  std::filesystem::path executable_;
  std::filesystem::path changeLock_;
  std::optional<ProgramFiles> testMachineBuild_;
  std::unique_ptr<msifixture::Authority> authority_;
  std::unique_ptr<releaseserver::Server> server_;
  releaseserver::SigningKey key_;
  // The paths of the current publication: its pointer, and each version's
  // package object.
  std::string pointerPath_;
  std::map<std::string, std::string> packagePaths_;
  std::map<std::string, std::string> packages_;
  std::optional<std::string> savedCertFile_;
  std::optional<std::string> savedPrompt_;
};

}  // namespace programmsi
