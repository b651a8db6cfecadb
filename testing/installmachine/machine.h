// A machine under a temporary root for end-to-end runs (tests, the page's
// test host and the window's testbed): the machine-wide folders below root/machine, with the build's
// stand-ins in its system folder, and the user's roaming folder at
// root/roaming. The installer stand-ins elevate themselves unless they run
// as root, so a machine that installs is run by root (as CI runs it). The
// process's folders and variables come back when the machine goes. A root
// that a machine used before is taken as it stands (the same machine
// started again, with what was installed on it); one whose system folder
// is not what a machine keeps there is refused.
//
// Zevko's releases for such a machine: signed MSI files built by wixl and
// osslsigncode that carry the stand-in node as the service program,
// published on a test release server on 127.0.0.1, and the service
// manager's part once msiexec has installed them. The desktop apps' releases
// on the same server: each app's signed channel, signed with the key id the
// app trusts, offering a signed package of the stand-in app.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "install/install_adapters.h"
#include "msipackage/msipackage.h"
#include "msifixture/msifixture.h"
#include "platform/knownfolders.h"
#include "releaseserver/releaseserver.h"
#include "seam/errors/errors.h"

namespace installmachine {

class Machine {
 public:
  struct StandIns {
    // The build's whole system folder (msiexec and PowerShell), linked in;
    // else only the msiexec stand-in, copied in.
    std::filesystem::path systemFolder;
    std::filesystem::path msiexec;
  };

  static errors::Result<std::unique_ptr<Machine>> Start(const std::filesystem::path& root,
                                                       const StandIns& standIns);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  std::filesystem::path Roaming() const { return root_ / "roaming"; }
  std::filesystem::path ProgramFiles() const { return root_ / "machine/opt"; }
  // Where the Zevko package installs.
  std::filesystem::path ZevkoFolder() const { return ProgramFiles() / "Ostrevale/Zevko"; }

 private:
  explicit Machine(const std::filesystem::path& root);
  std::filesystem::path root_;
  platform::KnownFolderTable saved_;
};

// Where the installed node listens: the control pipe the program's client uses.
std::filesystem::path ZevkoPipeSocket();
// The account the program expects of Zevko: this user.
std::string ZevkoServiceAccount();

// What a channel of the machine offers: its one release and the feed's
// generation.
struct Offer {
  std::string version;
  std::int64_t generation = 0;
  friend bool operator==(const Offer&, const Offer&) = default;
};

// The version after version: its minor number one up, its patch 0
// ("1.0.0" gives "1.1.0", "1.4.2" gives "1.5.0"); empty for a version that is
// not three numbers.
std::string NextMinorVersion(const std::string& version);

class Releases {
 public:
  struct Options {
    // Keeps the channels' signing keys (keys.json), every signing
    // authority's certificate (authorities.pem), each release's package
    // (packages/) and what each channel offers (offers.json) in the folder, for a machine that is started
    // again on it: what was installed from an earlier start stays proven,
    // and its channels go on above the generations the program has seen.
    bool keep = false;
    // A stand-in of the Zevko editor that the Zevko packages carry as
    // "Zevko.exe"; none when empty.
    std::filesystem::path editorProgram;
    // Where the installed Saxel says it keeps its backups (its storage
    // location); empty: a folder beside its program.
    std::filesystem::path saxelStorage;
    // The account Zevko's service runs as (its start name, ".\\name"); empty:
    // this process's user. The window of a machine whose program runs as a
    // desktop account names that account, as Zevko's service is the user's.
    std::string serviceAccount;
  };

  // Builds its packages in folder; nodeProgram is the stand-in node the
  // packages carry.
  static errors::Result<std::unique_ptr<Releases>> Start(std::filesystem::path folder,
                                                         std::filesystem::path nodeProgram);
  static errors::Result<std::unique_ptr<Releases>> Start(std::filesystem::path folder,
                                                         std::filesystem::path nodeProgram, const Options& options);

  const msifixture::Authority& authority() const { return *authority_; }
  const releaseserver::Server& server() const { return *server_; }
  // For faults and stored documents a test sets on the server itself.
  releaseserver::Server& server() { return *server_; }
  const releaseserver::SigningKey& key() const { return key_; }
  // The install settings of this server, its keys and the package signer's CA.
  const gui::InstallSettings& settings() const { return settings_; }
  // The start name the packages give Zevko's service.
  std::string serviceAccount() const;

  // A signed Zevko package whose service program is the stand-in node,
  // answering the given version. Given the folder it installs into, the
  // package declares the service, so the installer registers and starts it
  // (and stops it before the files go); otherwise the caller plays the
  // service manager itself (RegisterAndStartZevko).
  errors::Result<std::string> Package(const std::string& version,
                                      const std::filesystem::path& serviceFolder = {}) const;
  // Publishes the one release of that version at that feed generation, on
  // the channel named (the Zevko update's may be another than installs').
  errors::Result<void> Publish(const std::string& version, std::int64_t generation,
                               const std::filesystem::path& serviceFolder = {},
                               const std::string& channel = "production");

  // Publishes the one release of a desktop app ("saxel", "corvinel") of
  // that version at that generation on the app's signed channel
  // ("<app>/production"): the signed stand-in app, answering that version,
  // in a signed package.
  errors::Result<void> PublishApp(const std::string& app, const std::string& version, std::int64_t generation);

  // Holds every download of a published version's package of app (an
  // install then waits in its download) until LetPackagesGo.
  errors::Result<void> HoldPackage(const std::string& version, const std::string& app = "zevko");
  void LetPackagesGo();

  // What each channel offers, by product ("zevko", "saxel", "corvinel"),
  // as published last.
  const std::map<std::string, Offer>& offers() const { return offers_; }
  // Publishes the product's next release: version (the next minor version
  // when empty) at the generation after the channel's last. Gives what it
  // published.
  errors::Result<Offer> PublishNext(const std::string& product, const std::string& version,
                                    const std::filesystem::path& serviceFolder);
  // The certificates the desktop apps' entry points are proven against:
  // this start's signing authority, and with keep every earlier one's.
  std::filesystem::path appTrustFile() const;

 private:
  Releases() = default;
  errors::Result<void> Offered(const std::string& product, const std::string& version, std::int64_t generation);
  // With keep, the package of that name as an earlier start built it (the
  // program remembers the digest of each release it saw, so a version
  // keeps its bytes); otherwise, and the first time, built.
  errors::Result<std::string> KeptPackage(const std::string& name,
                                          const std::function<errors::Result<std::string>()>& build) const;
  std::filesystem::path folder_;
  Options options_;
  std::map<std::string, Offer> offers_;
  std::filesystem::path nodeProgram_;
  std::unique_ptr<msifixture::Authority> authority_;
  std::unique_ptr<releaseserver::Server> server_;
  releaseserver::SigningKey key_;
  // Signs the apps' channels.
  releaseserver::SigningKey appKey_;
  gui::InstallSettings settings_;
  // "<app> <version>" to the path of its package on the server.
  std::map<std::string, std::string> packagePaths_;
};

// Stops the registered Zevko service, if there is one.
void StopZevkoService();

// What the service manager does after an install: the node of a folder
// registered as the Zevko service, with its program and arguments, and
// started (with no environment of ours, so the pipe is named in full). The
// service runs as account (a start name, ".\\name"), by default this user,
// the account the program expects of Zevko. Waits up to 5 s for the node
// to listen on its pipe (ZevkoNodeListening); the error says why it does
// not.
errors::Result<void> RegisterAndStartZevko(const std::filesystem::path& folder, const std::string& account = {});

// The Zevko service's recorded process, when that process itself listens
// on Zevko's pipe: a connection's peer, as the kernel recorded the listener
// at its listen(), is that process. Otherwise an error saying why not (not
// registered, stopped, nothing listening, another process listening).
errors::Result<std::uint32_t> ZevkoNodeListening();

// A test machine with Zevko's releases, for a program that runs on it (the
// page's test host, the window's testbed): the build's whole system folder
// of stand-ins, and the releases built in folder/releases with Zevko 1.0.0
// published as a package that declares the service, so that installing it
// starts the node as the Zevko service, and Saxel and Corvinel 1.0.0. No
// node of the machine outlives it. A program built on it proves the apps'
// entry points against the releases' signing authority (appTrust).
class MachineRun {
 public:
  // With the releases' keep, a folder whose channels offered releases
  // before offers them again, each at the generation after its last.
  static errors::Result<std::unique_ptr<MachineRun>> Start(const std::filesystem::path& folder,
                                                           const std::filesystem::path& systemFolder,
                                                           const std::filesystem::path& nodeProgram,
                                                           const Releases::Options& releases = {});
  ~MachineRun();
  MachineRun(const MachineRun&) = delete;
  MachineRun& operator=(const MachineRun&) = delete;

  const Machine& machine() const { return *machine_; }
  const Releases& releases() const { return *releases_; }
  Releases& releases() { return *releases_; }
  // What the apps' entry points are proven against: the certificate
  // authority that signs the stand-in apps.
  msipackage::Trust appTrust() const { return msipackage::Trust{.caFile = releases_->appTrustFile()}; }
  // The processes that run a program installed in the machine's Program
  // Files (a launched app, the Zevko editor, the node), by process id; a
  // program removed since it started still counts, under its old path.
  struct RunningProgram {
    int pid = 0;
    std::filesystem::path program;
  };
  std::vector<RunningProgram> RunningInstalledPrograms() const;
  // Kills every one of them, so that none outlives the machine.
  void EndInstalledPrograms() const;

  // Answers one command line with one line:
  //   publish <version> <generation>            published <version>
  //   publish-app <app> <version> <generation>  published <app> <version>
  //   hold-package <version>                    holding <version>
  //   hold-app <app> <version>                  holding <app> <version>
  //   let-go                                    packages let go
  //   app-fixture <app> <fixture JSON>          <app> fixture written
  //   app-running <app> <verb>                  <app> <verb> running <count>
  //   stop-node                                 node stopped
  //   start-node                                node started
  // or "error <text>". A held package's downloads wait (an install stays
  // in its download) until "let-go". "app-fixture" sets how the installed
  // app answers (verbappstandin/fixture.h, one line of JSON);
  // "app-running" counts the installed app's processes of that verb that
  // still run. The machine kills those when it goes.
  std::string Answer(const std::string& line);

 private:
  MachineRun() = default;
  std::string AnswerApp(const std::string& command, std::istringstream& words);
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Releases> releases_;
};

}  // namespace installmachine
