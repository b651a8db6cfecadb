/*
 * Keeps one installed copy of the program in a state folder and serves update releases for it over
 * a local release server. Start settles which version counts as installed and which is offered,
 * points two process-wide environment variables at files in the folder, installs the package if
 * needed, and publishes the offered version last, once the server and signing key exist. From then
 * on Answer turns text commands into publications, server faults, marker files or reports on what
 * the program and its updater left on disk. Packages, generation number, authorities and updater
 * log live in the folder, so a later Start there continues from them; faults and the list of
 * published versions last as long as the object.
 */
#include "programmsi/installed_program.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <tuple>
#include <vector>

#include "appupdate/privatefiles.h"
#include "appupdate/installfolder.h"
#include "appupdate/transaction.h"
#include "context/context.h"
#include "platform/files.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/testing/machinevariables.h"
#include "platform/testing/wholefile.h"
#include "programmsi/programmsi.h"
#include "releaseserver/programchannel.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "statestore/elevated_state_store.h"
#include "testmachinechannel/channel_key.h"
#include "zevkomutation/coordinator.h"

namespace programmsi {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemCertificates = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kCertFileVariable = "SSL_CERT_FILE";

errors::Result<std::string> ReadWhole(const fs::path& path) {
  auto bytes = platform::testing::ReadWholeFile(path);
  if (!bytes) return errors::Errorf("installed program: cannot read %s", path.string());
  return std::move(*bytes);
}

// Written beside and renamed over, so that a killed run never leaves half
// a file that a later start would take as whole.
errors::Result<void> WriteWhole(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  // A failure to create the folder is not reported here: it shows when the part file cannot be
  // opened and the flush fails.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The flush brings write errors out while they can still be reported; the destructor would
    // close the stream and drop them.
    if (!out.flush()) return errors::Errorf("installed program: cannot write %s", part.string());
  }
  // The mode is set on the part file, so a script is already executable when it appears under its
  // final name. If this fails, the rename is skipped and the target keeps its old content.
  fs::permissions(part, mode, ec);
  if (!ec) fs::rename(part, path, ec);
  if (ec) return errors::Errorf("installed program: cannot write %s: %s", path.string(), ec.message());
  return errors::Ok();
}

// Unset and set-but-empty are kept apart, so that Restore unsets a variable that did not exist
// rather than leaving it empty.
std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void Restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

struct Version {
  int major = 0, minor = 0, patch = 0;
  std::string Text() const { return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch); }
};

errors::Result<Version> ParseVersion(const std::string& text) {
  Version v;
  char tail = 0;
  // The trailing %c catches anything after the patch number: "1.2.3" converts three fields and
  // passes, "1.2.3x" converts four and "1.2" two, and both are refused.
  if (std::sscanf(text.c_str(), "%d.%d.%d%c", &v.major, &v.minor, &v.patch, &tail) != 3 || v.major < 0 ||
      v.minor < 0 || v.patch < 0) {
    return errors::Errorf("installed program: version %q is not major.minor.patch", text);
  }
  return v;
}

// A version before v: the update a success record comes from.
errors::Result<std::string> PreviousVersion(const std::string& text) {
  Version v = TRY(ParseVersion(text));
  // Borrows from the next higher part and fills the lower ones with 9: 1.2.3 gives 1.2.2, 1.2.0
  // gives 1.1.9, 2.0.0 gives 1.9.9. The result need not be a version that was ever published;
  // 0.0.0 has none before it and is an error.
  if (v.patch > 0) {
    --v.patch;
  } else if (v.minor > 0) {
    --v.minor;
    v.patch = 9;
  } else if (v.major > 0) {
    --v.major;
    v.minor = v.patch = 9;
  } else {
    return errors::Errorf("installed program: no version comes before %s", text);
  }
  return v.Text();
}

// The machine's trust store: the system's certificates and every authority
// the machine was given, the new one added.
errors::Result<fs::path> TrustStore(const fs::path& folder, const fs::path& authority) {
  // The authorities have a file of their own, apart from the combined store, because it is read
  // back on the next call. Reading back store.pem instead would add the system's certificates
  // again on each start.
  const fs::path given = folder / "trust/authorities.pem";
  std::string authorities;
  if (fs::exists(given)) authorities = TRY(ReadWhole(given));
  authorities += TRY(ReadWhole(authority));
  TRY(WriteWhole(given, authorities));
  std::string store;
  // A system without this bundle is no error; the store then holds the machine's authorities
  // alone.
  if (fs::exists(kSystemCertificates)) store = TRY(ReadWhole(kSystemCertificates));
  const fs::path path = folder / "trust/store.pem";
  TRY(WriteWhole(path, store + "\n" + authorities));
  return path;
}

// A path the stand-ins' shell scripts can hold in single quotes.
errors::Result<std::string> Quoted(const fs::path& path) {
  // Inside single quotes the shell has no escape, so a quote in the path would end the string
  // early and the rest would be read as script.
  if (path.string().find('\'') != std::string::npos) {
    return errors::Errorf("installed program: %s cannot be named in a script", path.string());
  }
  return "'" + path.string() + "'";
}

// The next generation of the channel, above every one this machine served.
errors::Result<std::int64_t> NextGeneration(const fs::path& folder) {
  // A missing file counts as 0, so the first generation is 1. The number is stored before it is
  // handed out: a publication that fails afterwards uses it up, and the next one is still higher,
  // also after a restart on the same folder.
  const fs::path path = folder / "generation";
  std::int64_t last = 0;
  if (fs::exists(path)) {
    std::istringstream in(TRY(ReadWhole(path)));
    in >> last;
  }
  TRY(WriteWhole(path, std::to_string(last + 1)));
  return last + 1;
}

// Needs both the installer's record of the version and the executable on disk. A failed query
// counts as not installed, which makes Start run the installation.
bool Installed(const std::string& version, const fs::path& executable) {
  auto related = platform::RelatedInstalledProducts(kUpgradeCode);
  if (!related || related->empty() || related->front().version != version) return false;
  std::error_code ec;
  return fs::is_regular_file(executable, ec);
}

// The installed release of the program's upgrade code, where it is later
// than version.
std::optional<std::string> NewerInstalled(const std::string& version, const fs::path& executable) {
  auto related = platform::RelatedInstalledProducts(kUpgradeCode);
  std::error_code ec;
  if (!related || related->empty() || !fs::is_regular_file(executable, ec)) return std::nullopt;
  auto installed = ParseVersion(related->front().version);
  auto given = ParseVersion(version);
  if (!installed || !given) return std::nullopt;
  // Compares the parts as numbers, so 1.10.0 is later than 1.9.0, which a comparison of the texts
  // would get wrong. An equal version is not newer, and a version that does not parse gives no
  // answer.
  const auto key = [](const Version& v) { return std::tuple(v.major, v.minor, v.patch); };
  if (key(*installed) <= key(*given)) return std::nullopt;
  return related->front().version;
}

// Runs the system folder's msiexec.exe and takes an exit code other than 0 as failure, with the
// process output in the error.
errors::Result<void> Install(const fs::path& msi) {
  const fs::path system = TRY(platform::GetKnownFolder(platform::KnownFolder::kSystem));
  auto run = TRY(platform::RunProcess(context::Context::Background(), system / "msiexec.exe", {"/i", msi.string()},
                                      platform::ProcessOptions{.windowsExitCodes = true}));
  if (run.exitCode != 0) {
    return errors::Errorf("installed program: msiexec /i %s exited %d: %s", msi.string(), run.exitCode, run.output);
  }
  return errors::Ok();
}

std::string HalfOf(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

// The answer of a path whose connection ends half-way through its body.
releaseserver::Fault Dropped(const std::string& bytes) {
  releaseserver::Fault fault = releaseserver::Fault::Body(HalfOf(bytes));
  // The full size is declared over half the body: a package of 1000 bytes announces 1000 and sends
  // 500. Declaring 500 would make it look like a complete, shorter answer.
  fault.declared_length = bytes.size();
  return fault;
}

// Each flag brings its own leading space, so the caller can append the result straight after the
// state, also when it is empty.
std::string Flags(const appupdate::Transaction& t, const fs::path& folder) {
  std::string flags;
  if (t.replacementRequested) flags += " replacement-requested";
  if (t.failureReported) flags += " reported";
  std::error_code ec;
  // Takes just the last component of the recorded name and looks for it in this transaction's
  // folder, whatever folder the record names.
  if (!t.stageFile.empty() && fs::exists(folder / fs::path(t.stageFile).filename(), ec)) flags += " package";
  return flags;
}

errors::Result<std::string> Transactions() {
  auto paths = TRY(appupdate::DefaultPaths());
  std::vector<std::string> found;
  std::error_code ec;
  // A transactions folder that does not exist sets ec and skips the loop, which gives "none"
  // rather than an error.
  for (fs::directory_iterator it(paths.transactions, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (!appupdate::isLowerHex(id, 16)) continue;
    auto bytes = appupdate::readPrivateRegularFile(it->path() / appupdate::transactionFileName,
                                                   appupdate::transactionRecordLimit);
    appupdate::Transaction t;
    // A record that cannot be read or parsed is listed as unreadable, so a test sees the damage
    // instead of a missing entry.
    if (!bytes || !appupdate::unmarshalStrict(*bytes, t)) {
      found.push_back(id + " unreadable");
      continue;
    }
    found.push_back(id + " " + t.state + Flags(t, it->path()));
  }
  std::string answer = "transactions:";
  if (found.empty()) return answer + " none";
  // Directory order is unspecified; sorting the entries, which begin with their ids, gives the
  // same answer for the same records.
  std::sort(found.begin(), found.end());
  for (std::size_t i = 0; i < found.size(); ++i) answer += (i == 0 ? " " : "; ") + found[i];
  return answer;
}

errors::Result<std::string> UpdaterRuns(const fs::path& runs) {
  std::string answer = "updater runs:";
  if (!fs::exists(runs)) return answer + " none";
  std::istringstream lines(TRY(ReadWhole(runs)));
  std::string line;
  // Also tells whether a line was seen at all, so an empty log answers "none" just as a missing
  // one does.
  bool first = true;
  while (std::getline(lines, line)) {
    answer += (first ? " " : "; ") + line;
    first = false;
  }
  return first ? answer + " none" : answer;
}

}  // namespace

// The plain form: packages are built without a test machine's program files, the updater is the
// recording script, and the channel key is generated.
errors::Result<std::unique_ptr<InstalledProgram>> InstalledProgram::Start(const fs::path& folder,
                                                                          const std::string& version,
                                                                          const fs::path& changeLock) {
  return Start(folder, version, changeLock, std::nullopt, false);
}

// A step that fails returns early and destroys the half-built object, so the destructor must cope
// with a server that was not started yet.
errors::Result<std::unique_ptr<InstalledProgram>> InstalledProgram::Start(
    const fs::path& folder, const std::string& version, const fs::path& changeLock,
    const std::optional<ProgramFiles>& testMachineBuild, bool realUpdater) {
  std::unique_ptr<InstalledProgram> p(new InstalledProgram());
  p->folder_ = folder;
  p->testMachineBuild_ = testMachineBuild;
  p->changeLock_ = changeLock;
  const fs::path installFolder = TRY(appupdate::OfficialInstallFolder());
  p->executable_ = installFolder / "Quorvantide.exe";
  p->installed_ = version;
  // A later release that the machine's own updater installed on an earlier
  // start stays installed: the machine goes on from it.
  if (realUpdater && testMachineBuild) {
    // Must come before the offered version is worked out. Asked for 1.0.0 on a machine that has
    // updated itself to 1.1.0, it goes on with 1.1.0 and offers 1.2.0; without this it would offer
    // the version already there.
    if (auto newer = NewerInstalled(version, p->executable_)) p->installed_ = *newer;
  }
  Version next = TRY(ParseVersion(p->installed_));
  // The next minor version with the patch reset: 1.4.7 offers 1.5.0.
  ++next.minor;
  next.patch = 0;
  p->offered_ = next.Text();

  p->authority_ = TRY(msifixture::Authority::Create(folder / "signing-authority"));
  // Both old values are read before the setenv calls below, so that the destructor can put them
  // back, also when a later step of this function fails.
  p->savedCertFile_ = Variable(kCertFileVariable);
  p->savedPrompt_ = Variable(platform::testing::kPromptVariable);
  const fs::path store = TRY(TrustStore(folder, p->authority_->caFile()));
  ::setenv(kCertFileVariable, store.c_str(), 1);

  // The prompt is accepted unless the test declined it (pkexec's status
  // for a dismissed prompt); it runs its program without the descriptor
  // that tells the caller it did.
  const fs::path prompt = p->prompt();
  std::error_code ignored;
  // A decline left by an earlier run on the folder does not carry over. The script tests for this
  // marker each time it runs, so declining and accepting need no rewrite of the script.
  fs::remove(folder / "prompt-declined", ignored);
  TRY(WriteWhole(prompt,
                 "#!/bin/sh\n[ -e " + TRY(Quoted(folder / "prompt-declined")) + " ] && exit 126\nexec \"$@\" 3>&-\n",
                 fs::perms(0755)));
  ::setenv(platform::testing::kPromptVariable, prompt.c_str(), 1);

  if (!Installed(p->installed_, p->executable_)) {
    // Called for the file it leaves in the packages folder; the returned bytes are not used. The
    // path in the next line has to match the name PackageOf gives.
    TRY(p->PackageOf(p->installed_));
    TRY(Install(folder / "packages" / ("quorvantide-" + p->installed_ + ".msi")));
  }
  if (realUpdater && testMachineBuild) {
    // The package's updater, also where an earlier start left the stand-in.
    TRY(WriteWhole(installFolder / "quorvantide-updater.exe", TRY(ReadWhole(testMachineBuild->updater)),
                   fs::perms(0755)));
  } else {
    // Appends one line per run, the argument count and then the arguments: a run with "--id" and
    // "7" logs "2 --id 7". UpdaterRuns reads these lines back, and they add up across starts on
    // the folder.
    const std::string updater = "#!/bin/sh\n"
                                "{ printf '%s' \"$#\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> " +
                                TRY(Quoted(folder / "updater-runs")) + "\n";
    TRY(WriteWhole(installFolder / "quorvantide-updater.exe", updater, fs::perms(0755)));
  }

  p->server_ = TRY(releaseserver::Server::Start());
  // A test machine's build gets the fixed channel key, the same on each start, with the public
  // half derived from the seed. Other programs learn the generated key through trustKeys.
  if (testMachineBuild) {
    p->key_.id = std::string(testmachinechannel::kKeyID);
    p->key_.seed = TRY(seam::crypto::DecodeHex(testmachinechannel::kSeedHex));
    p->key_.public_key = TRY(seam::crypto::Ed25519PublicKey(p->key_.seed));
  } else {
    p->key_ = TRY(releaseserver::SigningKey::Generate("quorvantide-test-v1"));
  }
  TRY(p->Publish(p->offered_));
  return p;
}

// Stops the server before the environment is put back. The folder and the installation are left in
// place for a later Start.
InstalledProgram::~InstalledProgram() {
  server_.reset();
  Restore(kCertFileVariable, savedCertFile_);
  Restore(platform::testing::kPromptVariable, savedPrompt_);
}

std::string InstalledProgram::baseURL() const { return server_->BaseURL(); }

std::map<std::string, std::string> InstalledProgram::trustKeys() const { return releaseserver::Anchors({key_}); }

const std::string& InstalledProgram::caPEM() const { return server_->CACertPEM(); }

// The file in the packages folder is the cache: an existing package is returned as it is, so a
// version keeps the same bytes across publications and restarts. To have it built anew, its file
// must be removed.
errors::Result<std::string> InstalledProgram::PackageOf(const std::string& version) {
  const fs::path path = folder_ / "packages" / ("quorvantide-" + version + ".msi");
  if (!fs::exists(path)) {
    TRY(ParseVersion(version));
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Built under another name and renamed when done, since an interrupted build under the final
    // name would be taken for a finished package next time.
    const fs::path part = path.string() + ".part";
    if (testMachineBuild_) {
      const auto programs = TRY(ProgramsOfVersion(*testMachineBuild_, version, folder_ / "builds" / version));
      TRY(BuildSignedProgramPackage(*authority_, version, part, programs));
    } else {
      TRY(BuildSignedProgramPackage(*authority_, version, part));
    }
    fs::rename(part, path, ec);
    if (ec) return errors::Errorf("installed program: cannot keep %s: %s", path.string(), ec.message());
  }
  return ReadWhole(path);
}

errors::Result<void> InstalledProgram::Publish(const std::string& version) {
  // Building a version's package takes seconds: a check meanwhile waits
  // for the new publication rather than take the channel as it was for
  // the latest word (a fault set on the pointer comes back afterwards).
  const std::string pointer = pointerPath_;
  // The pointer path is empty until the first publication, when there is nothing to hold back. The
  // local copy of the path matters because PublishNow assigns the member, and the hold has to come
  // off the path it was set on.
  const auto fault = pointer.empty() ? std::nullopt : server_->FaultOf(pointer);
  if (!pointer.empty()) server_->SetFault(pointer, releaseserver::Fault::Pending());
  // The result is kept rather than passed on with TRY: an early return on failure would leave the
  // pointer pending and checks waiting.
  auto published = PublishNow(version);
  if (fault) {
    server_->SetFault(pointer, *fault);
  } else if (!pointer.empty()) {
    server_->ClearFault(pointer);
  }
  return published;
}

errors::Result<void> InstalledProgram::PublishNow(const std::string& version) {
  releaseserver::ProgramRelease release;
  release.version = version;
  // The package comes before the generation, so a version that cannot be built uses up no number
  // and leaves the channel as it was.
  release.package = TRY(PackageOf(version));
  const std::int64_t generation = TRY(NextGeneration(folder_));
  auto published = TRY(server_->Publish(releaseserver::ProgramPublication(key_, generation, {release})));
  pointerPath_ = published.pointer_path;
  packagePaths_[version] = published.packages.at(0).object.key;
  // The braces above copied the release, so its bytes can be moved out here. They are kept for the
  // commands that send half or altered bytes. Both maps keep earlier versions, so a version
  // replaced on the channel can still be named in hold-program.
  packages_[version] = std::move(release.package);
  return errors::Ok();
}

void InstalledProgram::ClearFaults() { server_->ClearFaults(); }

// Builds two views of one transaction: the user's record, left at the moment the updater was
// started, and the updater's result with the outcome. Both share the id and versions.
errors::Result<std::string> InstalledProgram::LayDownPreviousUpdate(const std::string& outcome) {
  appupdate::Transaction record;
  record.schemaVersion = appupdate::transactionSchemaVersion;
  record.id = TRY(appupdate::transactionID());
  record.generation = 1;
  record.artifactDigest = "sha256:" + std::string(64, 'a');
  record.artifactSignature = std::string(128, 'b');
  record.artifactKind = "msi";
  record.stageFile = "artifact.msi";
  // As the program leaves it when it starts the updater.
  record.state = std::string(appupdate::stateVerified);
  record.replacementRequested = true;
  // Copied once the common fields are set, so each outcome below changes only what differs. The
  // versions are set on the record alone and copied over after the branches.
  appupdate::Transaction result = record;
  if (outcome == "succeeded") {
    // Here the update has already happened: with 1.0.0 installed, the record goes from 0.9.9 to
    // 1.0.0. The other two outcomes leave the installed version in place and aim at the offered
    // one.
    record.installedVersion = TRY(PreviousVersion(installed_));
    record.targetVersion = installed_;
    result.state = std::string(appupdate::stateAwaitingConfirmation);
  } else if (outcome == "restart-required") {
    record.installedVersion = installed_;
    record.targetVersion = offered_;
    result.state = std::string(appupdate::stateAwaitingConfirmation);
    result.restartRequired = true;
  } else if (outcome == "failed") {
    record.installedVersion = installed_;
    record.targetVersion = offered_;
    result.state = std::string(appupdate::stateFailed);
    result.failureStage = "msi-install";
    result.failureCode = 1603;
  } else {
    // Returns before anything is written, so a mistyped outcome leaves no partial transaction
    // behind.
    return errors::Errorf("installed program: unknown outcome %q (succeeded, restart-required or failed)", outcome);
  }
  result.installedVersion = record.installedVersion;
  result.targetVersion = record.targetVersion;

  auto paths = TRY(appupdate::DefaultPaths());
  TRY(appupdate::makePrivateDirectory(paths.transactions));
  const fs::path folder = paths.transactions / record.id;
  TRY(appupdate::createPrivateDirectory(folder));
  {
    // The scope closes the package's descriptor before the record that names the file is written.
    platform::UniqueFd package = TRY(appupdate::createPrivateFile(folder / record.stageFile));
    TRY(platform::WriteAll(package.get(), "the previous update's package"));
  }
  TRY(appupdate::writeTransactionRecord(folder, record));
  // The updater's result record, as it publishes it.
  auto elevated = TRY(appupdate::OpenElevatedStateStore());
  TRY(elevated.write(result));
  // Closed explicitly so that a failure to close is reported to the caller.
  TRY(elevated.Close());
  return record.id;
}

// Reads the command and at most one argument; further words are ignored. Failures come back as an
// answer starting with "error", while no value means the command is not one of these, and the host
// then passes the line to the machine.
std::optional<std::string> InstalledProgram::Answer(const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  std::string argument;
  words >> argument;
  auto failed = [](const errors::Error& error) { return "error " + error.Message(); };
  // Checked before the maps are indexed: operator[] on an unpublished version would insert an
  // empty entry, which later commands would take as published.
  auto known = [this, &argument]() -> errors::Result<void> {
    if (!packagePaths_.contains(argument)) {
      return errors::Errorf("installed program: version %q is not published", argument);
    }
    return errors::Ok();
  };
  // Gives the versions Start settled on; later publications and updates do not change this answer.
  if (command == "program-versions") return "program " + installed_ + " installed, " + offered_ + " offered";
  if (command == "publish-program") {
    if (argument.empty()) return "error usage: publish-program <version>";
    if (auto ok = Publish(argument); !ok) return failed(ok.error());
    return "published program " + argument;
  }
  if (command == "hold-program") {
    if (auto ok = known(); !ok) return failed(ok.error());
    server_->SetFault(packagePaths_[argument], releaseserver::Fault::HoldAfter(packages_[argument].size() / 2));
    return "holding program " + argument;
  }
  if (command == "break-program-digest") {
    if (auto ok = known(); !ok) return failed(ok.error());
    std::string other = packages_[argument];
    // Flips the lowest bit of the middle byte, so 0x41 becomes 0x40. The size stays the same and
    // the digest does not, which leaves the digest to tell the difference.
    other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x01);
    server_->SetFault(packagePaths_[argument], releaseserver::Fault::Body(std::move(other)));
    return "broke program " + argument;
  }
  if (command == "drop-program-connection") {
    // The pointer is cut short as well as the packages, so a check fails as well as a download.
    // The loop covers each version published since Start, not just the current one.
    if (auto pointer = server_->Get(pointerPath_)) server_->SetFault(pointerPath_, Dropped(*pointer));
    for (const auto& [version, path] : packagePaths_) server_->SetFault(path, Dropped(packages_[version]));
    return "program connection dropped";
  }
  if (command == "restore-program-releases") {
    ClearFaults();
    return "program releases restored";
  }
  if (command == "decline-prompt") {
    // The prompt script looks only at whether the file exists, so it can be empty.
    if (auto ok = WriteWhole(folder_ / "prompt-declined", ""); !ok) return failed(ok.error());
    return "prompt declined";
  }
  if (command == "accept-prompt") {
    std::error_code ec;
    // Removing a file that is not there sets no error, so accepting without an earlier decline
    // succeeds.
    fs::remove(folder_ / "prompt-declined", ec);
    if (ec) return "error " + ec.message();
    return "prompt accepted";
  }
  if (command == "previous-update") {
    auto id = LayDownPreviousUpdate(argument);
    if (!id) return failed(id.error());
    return "laid down " + argument + " " + *id;
  }
  if (command == "transactions") {
    auto answer = Transactions();
    return answer ? *answer : failed(answer.error());
  }
  if (command == "updater-runs") {
    auto answer = UpdaterRuns(folder_ / "updater-runs");
    return answer ? *answer : failed(answer.error());
  }
  if (command == "change-lock") {
    // Finds out by taking the lock and giving it straight back, so the answer holds for that
    // moment only. A busy lock is a normal answer; other failures are reported as errors.
    auto lease = zevkomutation::Coordinator(changeLock_).Acquire();
    if (!lease) {
      if (errors::Is(lease.error(), zevkomutation::ErrBusy)) return "change lock held";
      return failed(lease.error());
    }
    if (auto released = lease->Release(); !released) return failed(released.error());
    return "change lock free";
  }
  return std::nullopt;
}

}  // namespace programmsi
