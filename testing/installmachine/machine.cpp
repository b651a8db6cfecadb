/*
 * Runs a test machine inside one folder: a Machine points this process at its folders, a Releases
 * builds, signs and publishes packages on a local release server, and a MachineRun joins the two
 * and answers text commands. MachineRun::Start makes the Machine first, then the Releases, then
 * publishes a first offer for zevko and for each app. The environment and the known folders are
 * state of the whole process, changed by Machine's constructor and put back or cleared by its
 * destructor. With the keep option, keys, certificates, offers and packages are stored in the
 * releases folder, so that a later start continues from them.
 */
#include "machine.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "appdescriptor/appdescriptor.h"
#include "platform/atomicwrite.h"
#include "context/context.h"
#include "platform/servicemanager.h"
#include "platform/services.h"
#include "platform/testing/wholefile.h"
#include "platform/unixsocket.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "testsupport/processes.h"
#include "verbappstandin/calllog.h"
#include "verbappstandin/fixture.h"
#include "verbappstandin/installed.h"
#include "verbappstandin/package.h"
#include "zevkoipc/zevkoipc.h"

namespace installmachine {
namespace {

// Used for the apps only: it picks their trusted key id, signed channel and pointer path, while
// Publish is told its channel by the caller.
constexpr std::string_view kAppChannel = "production";

// A desktop app of the stand-ins (kind "verbs-v1").
errors::Result<appdescriptor::Descriptor> DesktopApp(const std::string& app) {
  for (std::string_view known : verbappstandin::kApps) {
    if (known == app) return *appdescriptor::Lookup(app);
  }
  return std::unexpected(errors::Errorf("test machine: %q is not a desktop app of the machine", app));
}

// The key of packagePaths_, such as "saxel 1.2.0". Publishing and HoldPackage must both build it
// here, or a published package is not found again.
std::string PackageKey(const std::string& app, const std::string& version) { return app + " " + version; }

// The control pipe the node listens on.
errors::Result<std::filesystem::path> ControlPipe() {
  auto socket = ZevkoPipeSocket();
  // ZevkoPipeSocket turns a failure into an empty path; this turns it back into an error, so that
  // no service is set up with an empty socket argument.
  if (socket.empty()) return std::unexpected(errors::Errorf("test machine: no control pipe path"));
  return socket;
}

errors::Result<std::string> ReadWhole(const std::filesystem::path& path) {
  auto bytes = platform::testing::ReadWholeFile(path);
  if (!bytes) return std::unexpected(errors::Errorf("test machine: cannot read %s", path.string()));
  return std::move(*bytes);
}

errors::Result<void> MakeFolders(const std::filesystem::path& folder) {
  std::error_code error;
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
  // and is replaced below.
  const auto type = std::filesystem::symlink_status(link, error).type();
  if (type == std::filesystem::file_type::symlink) {
    // The stored target is compared as text: another spelling of the same folder counts as another
    // build's, and the link is made anew.
    if (std::filesystem::read_symlink(link, error) == target && !error) return errors::Ok();
    // Removes the link, not the folder it points to. If this fails, error stays set, no link is
    // made and the failure is reported below.
    std::filesystem::remove(link, error);
  } else if (type == std::filesystem::file_type::not_found) {
    // A missing path may leave error set, which would keep the link from being made below.
    error.clear();
  } else if (type != std::filesystem::file_type::none) {
    // A real folder or file here may hold someone's data, so it is refused rather than removed.
    // The type none, where the status could not be read, passes this branch with error set and is
    // reported at the end.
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
  // Copying through a link would overwrite msiexec.exe in the folder it points to, which other
  // machines may share. A folder that does not exist yet is not a link and passes.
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

// The default mode leaves the file to its owner, as the key record holds private seeds; callers
// with public content pass a wider mode.
errors::Result<void> WriteWhole(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600) {
  platform::AtomicWriteOptions options;
  options.mode = mode;
  auto written = platform::WriteFileAtomic(path, bytes, options);
  if (!written) return std::unexpected(errors::Errorf("test machine: cannot write %s: %w", path.string(), written.error()));
  return errors::Ok();
}

// The channels' signing keys kept in file (id to seed, in hex), or made and
// kept there when it does not exist yet.
errors::Result<std::vector<releaseserver::SigningKey>> KeptKeys(const std::filesystem::path& file,
                                                               const std::vector<std::string>& ids) {
  // Ids that are in the file but not asked for stay in this object, so they survive when it is
  // written back.
  nlohmann::json kept = nlohmann::json::object();
  std::error_code ignored;
  if (std::filesystem::exists(file, ignored)) {
    // Parsing without exceptions gives a discarded value for broken JSON. That is not an object,
    // so a damaged record ends in an error and is not overwritten with new keys.
    kept = nlohmann::json::parse(TRY(ReadWhole(file)), nullptr, false);
    if (!kept.is_object()) return std::unexpected(errors::Errorf("test machine: %s is not a key record", file.string()));
  }
  std::vector<releaseserver::SigningKey> keys;
  bool made = false;
  for (const auto& id : ids) {
    releaseserver::SigningKey key;
    // Only the seed is stored and the public key is derived from it each time. An id that is
    // missing, or whose value is not a string, gets a new key.
    if (kept.contains(id) && kept[id].is_string()) {
      key.id = id;
      key.seed = TRY(crypto::DecodeHex(kept[id].get<std::string>()));
      key.public_key = TRY(crypto::Ed25519PublicKey(key.seed));
    } else {
      key = TRY(releaseserver::SigningKey::Generate(id));
      kept[id] = crypto::EncodeHex(key.seed);
      made = true;
    }
    // The keys keep the order of ids, and Releases::Start picks them by position.
    keys.push_back(std::move(key));
  }
  // Written once, after every key is ready, and only if one was made; a failed key leaves the file
  // as it was.
  if (made) TRY(WriteWhole(file, kept.dump(2) + "\n"));
  return keys;
}

// Adds the authority's certificate to the bundle of every one kept.
errors::Result<void> KeepAuthority(const std::filesystem::path& bundle, const std::filesystem::path& caFile) {
  // Earlier certificates stay in front and the new one goes last, so packages signed by an earlier
  // authority can still be verified.
  std::string all;
  std::error_code ignored;
  if (std::filesystem::exists(bundle, ignored)) all = TRY(ReadWhole(bundle));
  std::string ca = TRY(ReadWhole(caFile));
  // Without the line break, the next certificate added would begin on the last line of this one.
  if (!ca.ends_with('\n')) ca += '\n';
  // Certificates, which a program of the machine run as a desktop user
  // proves packages against.
  return WriteWhole(bundle, all + ca, 0644);
}

errors::Result<std::map<std::string, Offer>> KeptOffers(const std::filesystem::path& file) {
  std::map<std::string, Offer> offers;
  std::error_code ignored;
  // No file means a first start, which has no offers; a file that cannot be understood is an error
  // instead.
  if (!std::filesystem::exists(file, ignored)) return offers;
  const auto kept = nlohmann::json::parse(TRY(ReadWhole(file)), nullptr, false);
  if (!kept.is_object()) return std::unexpected(errors::Errorf("test machine: %s is not an offer record", file.string()));
  for (const auto& [product, offer] : kept.items()) {
    // One bad entry fails the whole record, since dropping it would let that product begin again
    // at its first generation.
    if (!offer.is_object() || !offer.contains("version") || !offer["version"].is_string() ||
        !offer.contains("generation") || !offer["generation"].is_number_integer()) {
      return std::unexpected(errors::Errorf("test machine: %s: the offer of %q is not a version and a generation",
                                            file.string(), product));
    }
    offers[product] = Offer{offer["version"].get<std::string>(), offer["generation"].get<std::int64_t>()};
  }
  return offers;
}

}  // namespace

// Raises the second number and sets the third to zero, so "1.4.7" gives "1.5.0". An empty result
// means the text is not three numbers, and PublishNext uses that as its test of a version.
std::string NextMinorVersion(const std::string& version) {
  long numbers[3] = {0, 0, 0};
  const char* at = version.data();
  const char* end = version.data() + version.size();
  for (int i = 0; i < 3; ++i) {
    // Before the second and third numbers this both demands the dot and steps over it, so "1.4"
    // stops here with its third number missing.
    if (i > 0 && (at == end || *at++ != '.')) return {};
    // With nothing left to read from_chars fails, and the test below then stops before it looks at
    // *at, which would be past the end. "0" is one character long and passes; "01" is two and does
    // not.
    const auto [next, failed] = std::from_chars(at, end, numbers[i]);
    // A number is digits with no leading zero, as a version writes it.
    if (failed != std::errc() || numbers[i] < 0 || (*at == '0' && next - at > 1)) return {};
    at = next;
  }
  if (at != end) return {};
  return std::to_string(numbers[0]) + "." + std::to_string(numbers[1] + 1) + ".0";
}

errors::Result<std::unique_ptr<Machine>> Machine::Start(const std::filesystem::path& root,
                                                        const StandIns& standIns) {
  const auto system = root / "machine/usr/lib/quorvantide/system";
  // Only the parent is made: a real folder at the system path itself would make LinkSystemFolder
  // refuse the root.
  TRY(MakeFolders(system.parent_path()));
  if (!standIns.systemFolder.empty()) {
    TRY(LinkSystemFolder(root, system, standIns.systemFolder));
  } else {
    TRY(CopyMsiexec(root, system, standIns.msiexec));
  }
  TRY(MakeFolders(root / "roaming"));
  // The constructor changes the whole process, so it runs last, when no step that can fail is
  // left.
  return std::unique_ptr<Machine>(new Machine(root));
}

// Points the process at this root. One Machine at a time: a second would replace the first's
// environment variable, and its destructor would remove it altogether.
Machine::Machine(const std::filesystem::path& root) : root_(root) {
  ::setenv("QUORVANTIDE_MACHINE_ROOT", (root_ / "machine").c_str(), 1);
  ::unsetenv("CONTROL_READ_SOCKET_PATH");
  const auto machine = platform::LinuxKnownFolders();
  // The function holds copies of the roaming path and of the platform's lookup, not a pointer to
  // this object. Two folders lead to the roaming folder and the rest go to the platform's lookup;
  // the earlier function is saved for the destructor.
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

// Gives an empty path when there is none. Code that cannot go on without it asks ControlPipe
// instead.
std::filesystem::path ZevkoPipeSocket() {
  return zevkoipc::SocketPath(zevkoipc::Endpoint("control-read.sock")).value_or("");
}

// The effective user in the form of a local account, so a user named "ann" gives ".\ann". A user
// without a passwd entry gives an empty string.
std::string ZevkoServiceAccount() {
  const passwd* user = ::getpwuid(::geteuid());
  return user == nullptr ? std::string() : std::string(".\\") + user->pw_name;
}

errors::Result<std::unique_ptr<Releases>> Releases::Start(std::filesystem::path folder,
                                                          std::filesystem::path nodeProgram) {
  return Start(std::move(folder), std::move(nodeProgram), Options{});
}

errors::Result<std::unique_ptr<Releases>> Releases::Start(std::filesystem::path folder,
                                                          std::filesystem::path nodeProgram, const Options& options) {
  std::unique_ptr<Releases> r(new Releases());
  r->folder_ = std::move(folder);
  r->options_ = options;
  r->nodeProgram_ = std::move(nodeProgram);
  // On any failure from here on, the half-built object is destroyed and the caller gets only the
  // error.
  r->authority_ = TRY(msifixture::Authority::Create(r->folder_ / "signing-authority"));
  r->server_ = TRY(releaseserver::Server::Start());
  // Every desktop app trusts this key id on its channel.
  const auto appKeys = appdescriptor::Lookup("saxel")->TrustKeyIDsFor(kAppChannel);
  if (options.keep) {
    // The order of the ids matters: the first key signs zevko's channels, the second the apps'.
    auto keys = TRY(KeptKeys(r->folder_ / "keys.json", {"release-test-v1", appKeys.front()}));
    r->key_ = keys.at(0);
    r->appKey_ = keys.at(1);
    // Must come before the runner is used, because with keep appTrustFile names the bundle that
    // this call writes.
    TRY(KeepAuthority(r->appTrustFile(), r->authority_->caFile()));
    r->offers_ = TRY(KeptOffers(r->folder_ / "offers.json"));
  } else {
    r->key_ = TRY(releaseserver::SigningKey::Generate("release-test-v1"));
    r->appKey_ = TRY(releaseserver::SigningKey::Generate(appKeys.front()));
  }
  r->settings_.releaseServerBaseURL = r->server_->BaseURL();
  // Both public keys become anchors, so zevko's and the apps' publications can be checked with the
  // same settings.
  r->settings_.trustAnchors = releaseserver::Anchors({r->key_, r->appKey_});
  r->settings_.hubVersion = "1.0.0";
  r->settings_.extraCAPEM = r->server_->CACertPEM();
  auto runner = std::make_shared<zevkoinstall::ExecRunner>();
  // A kept package may be signed by an earlier start's authority.
  runner->Trust.caFile = r->appTrustFile();
  r->settings_.runner = runner;
  return r;
}

std::string Releases::serviceAccount() const {
  return options_.serviceAccount.empty() ? ZevkoServiceAccount() : options_.serviceAccount;
}

// Builds and signs the zevko package and gives its bytes. With an empty serviceFolder the package
// holds the same files but installs no service.
errors::Result<std::string> Releases::Package(const std::string& version,
                                              const std::filesystem::path& serviceFolder) const {
  msifixture::Package package;
  package.Version = version;
  std::optional<msifixture::ServiceSpec> service;
  if (!serviceFolder.empty()) {
    // Started by the service manager with no environment of ours, so the
    // pipe is named in full.
    const auto socket = TRY(ControlPipe());
    // The quotes keep a path with spaces as one argument. The script is named in serviceFolder, so
    // that must be where the package's node.json ends up.
    service = msifixture::ServiceSpec{.Name = std::string(platform::kZevkoServiceName),
                                      .Account = serviceAccount(),
                                      .Arguments = "--socket \"" + socket.string() + "\" --script \"" +
                                                   (serviceFolder / "node.json").string() + "\""};
  }
  package.Files = {{"zevko-node.exe", TRY(ReadWhole(nodeProgram_)), service},
                   {"node.json", nlohmann::json{{"nodeVersion", version}}.dump()}};
  if (!options_.editorProgram.empty()) package.Files.push_back({"Zevko.exe", TRY(ReadWhole(options_.editorProgram))});
  // Both names are fixed, so two builds in one folder must not overlap. Leftovers of an earlier
  // build are removed first; a missing file is fine, but any other failure to remove one throws.
  const auto unsigned_ = folder_ / "unsigned.msi";
  const auto signed_ = folder_ / "signed.msi";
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
  // With keep, a version already built is taken from its file, so a different serviceFolder on a
  // later call for that version has no effect.
  release.package = TRY(KeptPackage("zevko-" + version + ".msi", [&] { return Package(version, serviceFolder); }));
  releaseserver::Publication pub;
  pub.signed_channel = channel;
  pub.signer = key_;
  pub.generation = generation;
  pub.releases = {release};
  const auto published = TRY(server_->Publish(pub));
  // The server's key for the package is remembered so that HoldPackage can stop just this
  // download. There is one release, hence the first entry.
  packagePaths_[PackageKey("zevko", version)] = published.packages.at(0).object.key;
  // Other channels are not recorded, so PublishNext counts on from the last production offer.
  if (channel == "production") TRY(Offered("zevko", version, generation));
  return errors::Ok();
}

errors::Result<void> Releases::PublishApp(const std::string& app, const std::string& version,
                                          std::int64_t generation) {
  const auto desc = TRY(DesktopApp(app));
  // The installed copy answers the version it was shipped as.
  verbappstandin::Fixture answers;
  answers.version = version;
  if (app == "saxel") answers.storageLocation = options_.saxelStorage.string();
  releaseserver::Release release;
  release.app = app;
  release.version = version;
  release.package = TRY(KeptPackage(app + "-" + version + ".msi", [&]() -> errors::Result<std::string> {
    // A working file: its bytes are read before it is removed, and with keep KeptPackage stores
    // them under packages.
    const auto out = folder_ / (app + "-" + version + ".msi");
    TRY(verbappstandin::BuildSignedPackage(*authority_, app, out,
                                           {.version = version, .fixture = answers, .sign = {}}));
    auto bytes = ReadWhole(out);
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    return bytes;
  }));
  releaseserver::Publication pub;
  // The channel name and the pointer path both come from the app's descriptor and the signature
  // from the app key, so they agree with the trusted key id chosen in Start.
  pub.signed_channel = desc.SignedChannel(kAppChannel);
  pub.pointer_path = desc.PointerPath(kAppChannel);
  pub.signer = appKey_;
  pub.generation = generation;
  pub.releases = {release};
  const auto published = TRY(server_->Publish(pub));
  packagePaths_[PackageKey(app, version)] = published.packages.at(0).object.key;
  return Offered(app, version, generation);
}

// Called after the server has accepted a publication, so a failed one leaves the previous offer as
// the base for the next.
errors::Result<void> Releases::Offered(const std::string& product, const std::string& version,
                                       std::int64_t generation) {
  offers_[product] = Offer{version, generation};
  if (!options_.keep) return errors::Ok();
  // The file is written anew from the whole map, which KeptOffers filled at the start, so products
  // not published this time keep their entries.
  nlohmann::json kept = nlohmann::json::object();
  for (const auto& [name, offer] : offers_) kept[name] = {{"version", offer.version}, {"generation", offer.generation}};
  return WriteWhole(folder_ / "offers.json", kept.dump(2) + "\n");
}

// Publishes a product again, one generation higher. After version 1.0.0 at generation 2, an empty
// version gives 1.1.0 at generation 3; a given version is used as it is. A product with no
// recorded offer is an error.
errors::Result<Offer> Releases::PublishNext(const std::string& product, const std::string& version,
                                            const std::filesystem::path& serviceFolder) {
  const auto last = offers_.find(product);
  if (last == offers_.end()) return std::unexpected(errors::Errorf("test machine: %q has no channel here", product));
  const Offer next{version.empty() ? NextMinorVersion(last->second.version) : version, last->second.generation + 1};
  // Tests a given version and also catches a last version that could not be raised, which left
  // next.version empty. Nothing has been published yet at this point.
  if (NextMinorVersion(next.version).empty()) {
    return std::unexpected(errors::Errorf("test machine: %q is not a version of three numbers", next.version));
  }
  if (product == "zevko") {
    TRY(Publish(next.version, next.generation, serviceFolder));
  } else {
    TRY(PublishApp(product, next.version, next.generation));
  }
  return next;
}

// Without keep, build runs on every call. With keep, the file name alone decides: an existing file
// is returned without a comparison, and a failed build stores nothing.
errors::Result<std::string> Releases::KeptPackage(const std::string& name,
                                                  const std::function<errors::Result<std::string>()>& build) const {
  if (!options_.keep) return build();
  const auto kept = folder_ / "packages" / name;
  std::error_code ignored;
  if (std::filesystem::exists(kept, ignored)) return ReadWhole(kept);
  const std::string bytes = TRY(build());
  TRY(MakeFolders(kept.parent_path()));
  TRY(WriteWhole(kept, bytes));
  return bytes;
}

std::filesystem::path Releases::appTrustFile() const {
  return options_.keep ? folder_ / "authorities.pem" : authority_->caFile();
}

// Knows only what this object has published, as packagePaths_ is not kept between starts.
errors::Result<void> Releases::HoldPackage(const std::string& version, const std::string& app) {
  const auto path = packagePaths_.find(PackageKey(app, version));
  if (path == packagePaths_.end()) {
    return std::unexpected(errors::Errorf("test machine: %s %s is not published", app, version));
  }
  server_->SetFault(path->second, releaseserver::Fault::Hold());
  return errors::Ok();
}

void Releases::LetPackagesGo() {
  // Goes through every published package, held or not, so callers need not remember which ones
  // they held.
  for (const auto& [version, path] : packagePaths_) server_->ClearFault(path);
}

void StopZevkoService() {
  // A service that was never registered is left alone, and the result of stopping is dropped, so
  // callers cannot tell whether the stop worked.
  if (platform::ReadServiceRecord(platform::kZevkoServiceName)) {
    (void)platform::StopService(platform::kZevkoServiceName);
  }
}

errors::Result<void> RegisterAndStartZevko(const std::filesystem::path& folder, const std::string& account) {
  // Checked before the running node is stopped, so a missing pipe path leaves it as it was.
  TRY(ControlPipe());
  // The old node must go before the new one starts, as both would use the same pipe.
  StopZevkoService();
  platform::ServiceRecord record{.name = std::string(platform::kZevkoServiceName),
                                 .start_name = account.empty() ? ZevkoServiceAccount() : account,
                                 .binary_path = (folder / "zevko-node.exe").string(),
                                 .arguments = {"--socket", ZevkoPipeSocket().string(), "--script",
                                               (folder / "node.json").string()}};
  TRY(platform::RegisterService(record));
  const auto started = TRY(platform::StartService(platform::kZevkoServiceName));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto listening = ZevkoNodeListening();
    // The process must be the one just started; a listener from another start does not count.
    if (listening && *listening == started) return errors::Ok();
    // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH means it is
    // gone: a node under another account may give EPERM and is still alive.
    if (::kill(static_cast<pid_t>(started), 0) != 0 && errno == ESRCH) {
      return errors::Errorf("the node (process %d) ended at its start without listening on its pipe %s",
                            static_cast<int>(started), ZevkoPipeSocket().string());
    }
    // Tested after an attempt, so at least one is made. An attempt may itself wait up to 200 ms in
    // the dial, so the whole wait can run somewhat past 5 s.
    if (std::chrono::steady_clock::now() > deadline) {
      return errors::Errorf("the node (process %d) does not listen on its pipe within 5 s: %s",
                            static_cast<int>(started), listening ? std::string("another start runs") :
                                                                   listening.error().Message());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Gives the node's process id only if the service is recorded as running, its pipe accepts a
// connection and the process at the other end is the recorded one. Each failed step has its own
// message, which RegisterAndStartZevko passes on at its deadline.
errors::Result<std::uint32_t> ZevkoNodeListening() {
  auto record = platform::ReadServiceRecord(platform::kZevkoServiceName);
  if (!record) return errors::Errorf("the zevko service is not registered");
  if (record->state != platform::kServiceRunning || record->process_id == 0) {
    return errors::Errorf("the zevko service is stopped");
  }
  const auto socket = TRY(ControlPipe());
  // A listener that never accepts, its backlog full, is tried again only
  // briefly.
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(200));
  auto dialed = platform::DialUnix(ctx, socket);
  cancel();
  if (!dialed) {
    return errors::Errorf("nothing of the service (process %d) listens on zevko's pipe %s (%s)",
                          static_cast<int>(record->process_id), socket.string(), dialed.error().Message());
  }
  const auto peer = TRY(platform::PeerCredentials(dialed->get()));
  // A connection alone proves only that something listens there; another process on the same path
  // would pass without this test.
  if (peer.pid != static_cast<pid_t>(record->process_id)) {
    return errors::Errorf("process %d of account %d listens on zevko's pipe %s, not the service's process %d",
                          static_cast<int>(peer.pid), static_cast<int>(peer.uid), socket.string(),
                          static_cast<int>(record->process_id));
  }
  return record->process_id;
}

errors::Result<std::unique_ptr<MachineRun>> MachineRun::Start(const std::filesystem::path& folder,
                                                               const std::filesystem::path& systemFolder,
                                                               const std::filesystem::path& nodeProgram,
                                                               const Releases::Options& releases) {
  // If a later step fails, run is destroyed on return and its destructor cleans up as far as the
  // start had come.
  std::unique_ptr<MachineRun> run(new MachineRun());
  run->machine_ = TRY(Machine::Start(folder, Machine::StandIns{.systemFolder = systemFolder, .msiexec = {}}));
  TRY(MakeFolders(folder / "releases"));
  run->releases_ = TRY(Releases::Start(folder / "releases", nodeProgram, releases));
  // What the channels offered on an earlier start, each one generation on.
  const auto kept = run->releases_->offers();
  // A product kept at 1.3.0, generation 7, is offered as 1.3.0, generation 8; one without an entry
  // gets the first offer given. The lookup uses a copy of the offers, so publishing in the loop
  // below does not change it.
  auto offered = [&](const std::string& product, Offer first) {
    const auto found = kept.find(product);
    return found == kept.end() ? first : Offer{found->second.version, found->second.generation + 1};
  };
  const Offer zevko = offered("zevko", {"1.0.0", 2});
  TRY(run->releases_->Publish(zevko.version, zevko.generation, run->machine_->ZevkoFolder()));
  for (std::string_view name : verbappstandin::kApps) {
    const std::string app(name);
    const Offer offer = offered(app, {"1.0.0", 1});
    TRY(run->releases_->PublishApp(app, offer.version, offer.generation));
  }
  return run;
}

std::vector<MachineRun::RunningProgram> MachineRun::RunningInstalledPrograms() const {
  std::vector<RunningProgram> found;
  std::error_code error;
  // The closing slash keeps a sibling such as "Program Files Old" from matching. Paths are
  // compared as text, so links are resolved first, and if that fails the list is empty.
  const auto programFiles = std::filesystem::weakly_canonical(machine_->ProgramFiles(), error).string() + "/";
  if (error) return found;
  for (const auto& process : testsupport::Processes()) {
    const auto exe = testsupport::Executable(process.pid);
    if (exe && exe->starts_with(programFiles)) found.push_back({process.pid, *exe});
  }
  return found;
}

void MachineRun::EndInstalledPrograms() const {
  // The result is ignored, as a program may have ended since it was listed, and nothing waits for
  // the killed ones to be gone.
  for (const auto& running : RunningInstalledPrograms()) ::kill(running.pid, SIGKILL);
}

MachineRun::~MachineRun() {
  // Without a machine the start failed at its first step and there is nothing to stop. Otherwise
  // the members still exist while this body runs, so the service is stopped with the machine's
  // folders still in place.
  if (!machine_) return;
  StopZevkoService();
  // A launched app keeps running; none outlives the machine.
  for (std::string_view app : verbappstandin::kApps) {
    auto folder = verbappstandin::InstalledFolder(app, machine_->ProgramFiles());
    // An app whose folder cannot be found has no call record to read, and the others are still
    // dealt with.
    if (!folder) continue;
    if (auto calls = verbappstandin::ReadCalls(*folder)) verbappstandin::KillRunning(*calls);
  }
}

// Answers the commands whose first word after the command is an app. Publishing and holding work
// on the release server; the remaining two need the app's installed folder.
std::string MachineRun::AnswerApp(const std::string& command, std::istringstream& words) {
  std::string app;
  words >> app;
  auto desc = DesktopApp(app);
  if (!desc) return "error " + desc.error().Message();
  if (command == "publish-app") {
    std::string version;
    std::int64_t generation = 0;
    // Fails on a missing word and also on a generation that does not start as a number.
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
  auto folder = verbappstandin::InstalledFolder(app, machine_->ProgramFiles());
  if (!folder) return "error " + folder.error().Message();
  if (command == "app-fixture") {
    std::string text;
    // Takes the rest of the line, since the JSON may contain spaces that reading by words would
    // split.
    std::getline(words >> std::ws, text);
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return "error usage: app-fixture <app> <fixture JSON>";
    auto fixture = verbappstandin::FixtureFromJSON(json);
    if (!fixture) return "error " + fixture.error().Message();
    if (auto ok = verbappstandin::WriteFixture(*folder, *fixture); !ok) return "error " + ok.error().Message();
    return app + " fixture written";
  }
  // No test of the command is needed: Answer passes on four, and the other three have returned by
  // now.
  std::string verb;
  if (!(words >> verb)) return "error usage: app-running <app> <verb>";
  auto calls = verbappstandin::ReadCalls(*folder);
  if (!calls) return "error " + calls.error().Message();
  int running = 0;
  for (const auto& call : *calls) {
    // Counts calls that began with this verb and have not ended, so the answer may be 0; a call
    // with no arguments is skipped first, as it has no front.
    if (!call.argv.empty() && call.argv.front() == verb && verbappstandin::Running(call)) ++running;
  }
  return app + " " + verb + " running " + std::to_string(running);
}

// One command line gives one reply, and every failure begins with "error ". Words beyond those a
// command reads are ignored.
std::string MachineRun::Answer(const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "publish") {
    std::string version;
    std::int64_t generation = 0;
    if (!(words >> version >> generation)) return "error usage: publish <version> <generation>";
    if (auto ok = releases_->Publish(version, generation, machine_->ZevkoFolder()); !ok) {
      return "error " + ok.error().Message();
    }
    return "published " + version;
  }
  // A new app command must be added both here and in AnswerApp, which treats an unknown one as
  // app-running.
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
    // As the service manager starts it: under the account it was
    // installed for.
    if (auto ok = RegisterAndStartZevko(machine_->ZevkoFolder(), releases_->serviceAccount()); !ok) {
      return "error node not started: " + ok.error().Message();
    }
    return "node started";
  }
  // An empty line also ends here, with an empty command name.
  return "error unknown command: " + command;
}

}  // namespace installmachine
