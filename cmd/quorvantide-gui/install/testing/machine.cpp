#include "machine.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "appdescriptor/appdescriptor.h"
#include "platform/servicemanager.h"
#include "platform/services.h"
#include "verbappstandin/calllog.h"
#include "verbappstandin/fixture.h"
#include "verbappstandin/installed.h"
#include "verbappstandin/package.h"
#include "zevkoipc/zevkoipc.h"

namespace gui::testing {
namespace {

// Used for the key id the apps trust as well as for the signed channel and pointer path of what
// PublishApp publishes; these have to name the same channel.
constexpr std::string_view kAppChannel = "production";

// A desktop app of the stand-ins (kind "verbs-v1").
errors::Result<appdescriptor::Descriptor> DesktopApp(const std::string& app) {
  for (std::string_view known : verbappstandin::kApps) {
    if (known == app) return *appdescriptor::Lookup(app);
  }
  return std::unexpected(errors::Errorf("test machine: %q is not a desktop app of the machine", app));
}

// Key of packagePaths_, for example "zevko 1.0.0". Publish and PublishApp write it and HoldPackage
// reads it, so all three have to go through here.
std::string PackageKey(const std::string& app, const std::string& version) { return app + " " + version; }

// The control pipe the node listens on.
errors::Result<std::filesystem::path> ControlPipe() {
  // ZevkoPipeSocket reports failure as an empty path; here that becomes an error, so that no
  // service is set up with an empty --socket argument.
  auto socket = ZevkoPipeSocket();
  if (socket.empty()) return std::unexpected(errors::Errorf("test machine: no control pipe path"));
  return socket;
}

// Fails only when the file cannot be opened; an empty file gives an empty string. Binary mode
// because packages and programs pass through here.
errors::Result<std::string> ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errors::Errorf("test machine: cannot read %s", path.string()));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

errors::Result<void> MakeFolders(const std::filesystem::path& folder) {
  std::error_code error;
  // A folder that already exists is no error, so a root can be used again.
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(errors::Errorf("test machine: cannot make %s: %s", folder.string(), error.message()));
  }
  return errors::Ok();
}

// The machine's system folder as a link to the build's: made, kept when a
// machine made it before, or pointed at this build's when another build
// made it.
errors::Result<void> LinkSystemFolder(const std::filesystem::path& root, const std::filesystem::path& link,
                                      const std::filesystem::path& target) {
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as a link
  // and can be replaced.
  const auto type = std::filesystem::symlink_status(link, error).type();
  if (type == std::filesystem::file_type::symlink) {
    if (std::filesystem::read_symlink(link, error) == target && !error) return errors::Ok();
    // Removes only the link, never the folder it points to. A failure stays in error, which skips
    // the linking below and is reported at the end.
    std::filesystem::remove(link, error);
  } else if (type == std::filesystem::file_type::not_found) {
    // A missing path may be reported through error too, but here it is the normal first start;
    // left set, it would stop the link from being made.
    error.clear();
  } else if (type != std::filesystem::file_type::none) {
    // A real folder or file may hold something of the user's, so it is refused rather than
    // removed. The type "none" means the status could not be read; it passes by this branch with
    // error set and is reported below.
    return std::unexpected(errors::Errorf(
        "test machine: cannot use %s: its system folder %s is not a link to the build's stand-ins; give a new or "
        "empty folder",
        root.string(), link.string()));
  }
  if (!error) std::filesystem::create_directory_symlink(target, link, error);
  if (error) {
    return std::unexpected(errors::Errorf("test machine: cannot link %s to %s: %s", link.string(), target.string(),
                                          error.message()));
  }
  return errors::Ok();
}

// The machine's system folder with a copy of the msiexec stand-in of its own.
errors::Result<void> CopyMsiexec(const std::filesystem::path& root, const std::filesystem::path& system,
                                 const std::filesystem::path& msiexec) {
  std::error_code ignored;
  // Copying through a link would overwrite the msiexec in the folder it points to, such as the
  // build's own after a start with LinkSystemFolder on the same root.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(system, ignored))) {
    return std::unexpected(errors::Errorf(
        "test machine: cannot use %s: its system folder %s is a link, where this machine keeps a copy of the "
        "msiexec stand-in; give a new or empty folder",
        root.string(), system.string()));
  }
  TRY(MakeFolders(system));
  std::error_code error;
  std::filesystem::copy_file(msiexec, system / "msiexec.exe", std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) {
    return std::unexpected(errors::Errorf("test machine: cannot copy %s into %s: %s", msiexec.string(),
                                          system.string(), error.message()));
  }
  return errors::Ok();
}

}  // namespace

errors::Result<std::unique_ptr<Machine>> Machine::Start(const std::filesystem::path& root,
                                                        const StandIns& standIns) {
  const auto system = root / "machine/usr/lib/quorvantide/system";
  // Only the parent is made here: the last part has to become either a link or a real folder, and
  // LinkSystemFolder refuses a real folder it finds there.
  TRY(MakeFolders(system.parent_path()));
  if (!standIns.systemFolder.empty()) {
    TRY(LinkSystemFolder(root, system, standIns.systemFolder));
  } else {
    TRY(CopyMsiexec(root, system, standIns.msiexec));
  }
  TRY(MakeFolders(root / "roaming"));
  // Constructed last, because the constructor changes process-wide state; a start that fails
  // earlier leaves the environment and folder table as they were.
  return std::unique_ptr<Machine>(new Machine(root));
}

Machine::Machine(const std::filesystem::path& root) : root_(root) {
  ::setenv("QUORVANTIDE_MACHINE_ROOT", (root_ / "machine").c_str(), 1);
  ::unsetenv("CONTROL_READ_SOCKET_PATH");
  const auto machine = platform::LinuxKnownFolders();
  // The lambda holds its own copies of the roaming path and the Linux table, so it does not depend
  // on this object. Both per-user folders lead to the same roaming folder; every other request
  // goes on to the Linux table. The earlier table is kept for the destructor.
  saved_ = platform::SetKnownFolders(
      [roaming = Roaming(), machine](platform::KnownFolder f) -> errors::Result<std::filesystem::path> {
        if (f == platform::KnownFolder::kRoamingAppData || f == platform::KnownFolder::kAccountConfig) return roaming;
        return machine(f);
      });
}

Machine::~Machine() {
  platform::SetKnownFolders(saved_);
  ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
}

std::filesystem::path ZevkoPipeSocket() {
  return zevkoipc::SocketPath(zevkoipc::Endpoint("control-read.sock")).value_or("");
}

std::string ZevkoServiceAccount() {
  // The effective user in the ".\name" form for a local account: user "tester" gives ".\tester".
  // Empty when the user has no passwd entry.
  const passwd* user = ::getpwuid(::geteuid());
  return user == nullptr ? std::string() : std::string(".\\") + user->pw_name;
}

errors::Result<std::unique_ptr<Releases>> Releases::Start(std::filesystem::path folder,
                                                          std::filesystem::path nodeProgram) {
  std::unique_ptr<Releases> r(new Releases());
  r->folder_ = std::move(folder);
  r->nodeProgram_ = std::move(nodeProgram);
  r->authority_ = TRY(msifixture::Authority::Create());
  r->server_ = TRY(releaseserver::Server::Start());
  r->key_ = TRY(releaseserver::SigningKey::Generate("release-test-v1"));
  // Every desktop app trusts this key id on its channel.
  const auto appKeys = appdescriptor::Lookup("saxel")->TrustKeyIDsFor(kAppChannel);
  // Two signers are in play: key_ signs Zevko's releases, while the apps' releases need a key
  // under an id their descriptors already trust. Both go into the trust anchors below; without
  // appKey_ there, app releases would be signed by a key the settings do not know.
  r->appKey_ = TRY(releaseserver::SigningKey::Generate(appKeys.front()));
  r->settings_.releaseServerBaseURL = r->server_->BaseURL();
  r->settings_.trustAnchors = releaseserver::Anchors({r->key_, r->appKey_});
  r->settings_.hubVersion = "1.0.0";
  r->settings_.extraCAPEM = r->server_->CACertPEM();
  auto runner = std::make_shared<zevkoinstall::ExecRunner>();
  // The CA that the package signatures lead to, separate from the release server's CA in
  // extraCAPEM above.
  runner->Trust.caFile = r->authority_->caFile();
  r->settings_.runner = runner;
  return r;
}

errors::Result<std::string> Releases::Package(const std::string& version,
                                              const std::filesystem::path& serviceFolder) const {
  msifixture::Package package;
  package.Version = version;
  std::optional<msifixture::ServiceSpec> service;
  // Without a folder the package declares no service, and the node has to be registered by
  // RegisterAndStartZevko instead.
  if (!serviceFolder.empty()) {
    // Started by the service manager with no environment of ours, so the
    // pipe is named in full.
    const auto socket = TRY(ControlPipe());
    // Both paths are quoted because the arguments form a single string, which a space in a path
    // would otherwise split.
    service = msifixture::ServiceSpec{.Name = std::string(platform::kZevkoServiceName),
                                      .Account = ZevkoServiceAccount(),
                                      .Arguments = "--socket \"" + socket.string() + "\" --script \"" +
                                                   (serviceFolder / "node.json").string() + "\""};
  }
  package.Files = {{"zevko-node.exe", TRY(ReadWhole(nodeProgram_)), service},
                   {"node.json", nlohmann::json{{"nodeVersion", version}}.dump()}};
  const auto unsigned_ = folder_ / "unsigned.msi";
  const auto signed_ = folder_ / "signed.msi";
  // The two file names are the same on each call, so leftovers of the previous package go first,
  // and two calls on one Releases must not overlap.
  std::filesystem::remove(unsigned_);
  std::filesystem::remove(signed_);
  TRY(authority_->Build(package, unsigned_));
  TRY(authority_->Sign(unsigned_, signed_, msifixture::SignOptions{}));
  return ReadWhole(signed_);
}

errors::Result<void> Releases::Publish(const std::string& version, std::int64_t generation,
                                       const std::filesystem::path& serviceFolder, const std::string& channel) {
  releaseserver::Release release;
  release.version = version;
  release.package = TRY(Package(version, serviceFolder));
  releaseserver::Publication pub;
  pub.signed_channel = channel;
  pub.signer = key_;
  pub.generation = generation;
  pub.releases = {release};
  const auto published = TRY(server_->Publish(pub));
  // The publication holds one release, so its package is the first entry. The server path is kept
  // for HoldPackage and LetPackagesGo.
  packagePaths_[PackageKey("zevko", version)] = published.packages.at(0).object.key;
  return errors::Ok();
}

errors::Result<void> Releases::PublishApp(const std::string& app, const std::string& version,
                                          std::int64_t generation) {
  const auto desc = TRY(DesktopApp(app));
  // The installed copy answers the version it was shipped as.
  verbappstandin::Fixture answers;
  answers.version = version;
  // Named by app and version, such as "saxel-1.0.0.msi", and removed once read, since the server
  // is given the bytes.
  const auto out = folder_ / (app + "-" + version + ".msi");
  TRY(verbappstandin::BuildSignedPackage(*authority_, app, out, {.version = version, .fixture = answers, .sign = {}}));
  releaseserver::Release release;
  release.app = app;
  release.version = version;
  release.package = TRY(ReadWhole(out));
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  releaseserver::Publication pub;
  // Channel and pointer path come from the app's descriptor, which keeps each app's feed apart
  // from Zevko's; Publish leaves the pointer path at its default.
  pub.signed_channel = desc.SignedChannel(kAppChannel);
  pub.pointer_path = desc.PointerPath(kAppChannel);
  pub.signer = appKey_;
  pub.generation = generation;
  pub.releases = {release};
  const auto published = TRY(server_->Publish(pub));
  packagePaths_[PackageKey(app, version)] = published.packages.at(0).object.key;
  return errors::Ok();
}

errors::Result<void> Releases::HoldPackage(const std::string& version, const std::string& app) {
  // The version comes first in this method's parameters but the app comes first in the key. Only a
  // package published through this object can be held.
  const auto path = packagePaths_.find(PackageKey(app, version));
  if (path == packagePaths_.end()) {
    return std::unexpected(errors::Errorf("test machine: %s %s is not published", app, version));
  }
  server_->SetFault(path->second, releaseserver::Fault::Hold());
  return errors::Ok();
}

void Releases::LetPackagesGo() {
  // Clears the fault on every recorded package, held or not, so the caller need not remember what
  // it held.
  for (const auto& [version, path] : packagePaths_) server_->ClearFault(path);
}

void StopZevkoService() {
  // With no record there is nothing to stop. The result of the stop is dropped, as callers use
  // this for cleanup and before registering anew.
  if (platform::ReadServiceRecord(platform::kZevkoServiceName)) {
    (void)platform::StopService(platform::kZevkoServiceName);
  }
}

errors::Result<void> RegisterAndStartZevko(const std::filesystem::path& folder) {
  // Checked before the running service is touched, so a missing pipe path leaves that service as
  // it was.
  TRY(ControlPipe());
  StopZevkoService();
  platform::ServiceRecord record{.name = std::string(platform::kZevkoServiceName),
                                 .start_name = ZevkoServiceAccount(),
                                 .binary_path = (folder / "zevko-node.exe").string(),
                                 .arguments = {"--socket", ZevkoPipeSocket().string(), "--script",
                                               (folder / "node.json").string()}};
  TRY(platform::RegisterService(record));
  TRY(platform::StartService(platform::kZevkoServiceName));
  // Waits for the node's socket to appear, at most 1000 times 5 ms, about 5 seconds. Ok therefore
  // means that the service was started, not that the node already answers.
  for (int i = 0; i < 1000 && !std::filesystem::exists(ZevkoPipeSocket()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return errors::Ok();
}

errors::Result<std::unique_ptr<MachineRun>> MachineRun::Start(const std::filesystem::path& folder,
                                                               const std::filesystem::path& systemFolder,
                                                               const std::filesystem::path& nodeProgram) {
  std::unique_ptr<MachineRun> run(new MachineRun());
  // The machine comes first: the package below declares a service with the pipe path and Zevko's
  // folder on this machine.
  run->machine_ = TRY(Machine::Start(folder, Machine::StandIns{.systemFolder = systemFolder, .msiexec = {}}));
  TRY(MakeFolders(folder / "releases"));
  run->releases_ = TRY(Releases::Start(folder / "releases", nodeProgram));
  TRY(run->releases_->Publish("1.0.0", 2, run->machine_->ZevkoFolder()));
  for (std::string_view app : verbappstandin::kApps) TRY(run->releases_->PublishApp(std::string(app), "1.0.0", 1));
  return run;
}

MachineRun::~MachineRun() {
  // Runs while machine_ still exists; members are destroyed after this body, and the machine then
  // takes back the root variable and folder table.
  StopZevkoService();
  // A launched app keeps running; none outlives the machine.
  for (std::string_view app : verbappstandin::kApps) {
    auto folder = verbappstandin::InstalledFolder(app, machine_->ProgramFiles());
    // An app that was never installed has no folder here and no processes to end.
    if (!folder) continue;
    if (auto calls = verbappstandin::ReadCalls(*folder)) verbappstandin::KillRunning(*calls);
  }
}

std::string MachineRun::AnswerApp(const std::string& command, std::istringstream& words) {
  std::string app;
  // The command word has already been read from the stream, so the app's name is next.
  words >> app;
  auto desc = DesktopApp(app);
  if (!desc) return "error " + desc.error().Message();
  if (command == "publish-app") {
    std::string version;
    std::int64_t generation = 0;
    if (!(words >> version >> generation)) return "error usage: publish-app <app> <version> <generation>";
    if (auto ok = releases_->PublishApp(app, version, generation); !ok) return "error " + ok.error().Message();
    return "published " + app + " " + version;
  }
  if (command == "hold-app") {
    std::string version;
    if (!(words >> version)) return "error usage: hold-app <app> <version>";
    if (auto ok = releases_->HoldPackage(version, app); !ok) return "error " + ok.error().Message();
    return "holding " + app + " " + version;
  }
  // Publishing and holding are answered above because they work before the app is installed; the
  // commands from here on need its installed folder.
  auto folder = verbappstandin::InstalledFolder(app, machine_->ProgramFiles());
  if (!folder) return "error " + folder.error().Message();
  if (command == "app-fixture") {
    std::string text;
    // Takes the rest of the line, since the JSON may contain spaces. Parsing below runs without
    // exceptions, so bad text gives a discarded value and a usage answer.
    std::getline(words >> std::ws, text);
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return "error usage: app-fixture <app> <fixture JSON>";
    auto fixture = verbappstandin::FixtureFromJSON(json);
    if (!fixture) return "error " + fixture.error().Message();
    if (auto ok = verbappstandin::WriteFixture(*folder, *fixture); !ok) return "error " + ok.error().Message();
    return app + " fixture written";
  }
  // What remains is app-running, the last of the four commands Answer passes on; a new one needs
  // its own branch above.
  std::string verb;
  if (!(words >> verb)) return "error usage: app-running <app> <verb>";
  auto calls = verbappstandin::ReadCalls(*folder);
  if (!calls) return "error " + calls.error().Message();
  int running = 0;
  for (const auto& call : *calls) {
    // Counts recorded calls whose first argument is the verb and whose process still runs: three
    // such calls with one ended give 2.
    if (!call.argv.empty() && call.argv.front() == verb && verbappstandin::Running(call)) ++running;
  }
  return app + " " + verb + " running " + std::to_string(running);
}

std::string MachineRun::Answer(const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "publish") {
    std::string version;
    std::int64_t generation = 0;
    // A missing or non-numeric generation fails the extraction, so "publish 2.0.0" gets the usage
    // answer and publishes nothing. Words after the generation are ignored.
    if (!(words >> version >> generation)) return "error usage: publish <version> <generation>";
    if (auto ok = releases_->Publish(version, generation, machine_->ZevkoFolder()); !ok) {
      return "error " + ok.error().Message();
    }
    return "published " + version;
  }
  if (command == "publish-app" || command == "hold-app" || command == "app-fixture" || command == "app-running") {
    return AnswerApp(command, words);
  }
  if (command == "hold-package") {
    std::string version;
    if (!(words >> version)) return "error usage: hold-package <version>";
    if (auto ok = releases_->HoldPackage(version); !ok) return "error " + ok.error().Message();
    return "holding " + version;
  }
  if (command == "let-go") {
    releases_->LetPackagesGo();
    return "packages let go";
  }
  if (command == "stop-node") {
    StopZevkoService();
    return "node stopped";
  }
  if (command == "start-node") {
    if (auto ok = RegisterAndStartZevko(machine_->ZevkoFolder()); !ok) return "error " + ok.error().Message();
    return "node started";
  }
  // An empty line ends up here too, with nothing after the colon.
  return "error unknown command: " + command;
}

}  // namespace gui::testing
