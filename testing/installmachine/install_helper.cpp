// Runs one Zevko install transaction as the program's runner does, for the
// crash-point and two-process tests. It can stop itself at a named step:
//
//   QV_HELPER_KILL_AT=<point>   raises SIGKILL on itself right after the step
//   QV_HELPER_PAUSE_AT=<point>  writes <QV_HELPER_PAUSE_DIR>/reached after the
//                               step and waits until <...>/go exists
//
// Points in order: locked resolved downloaded protected guarded verified
// installed committed. The user's folders come from QV_HELPER_ROAMING, the
// release server from QV_HELPER_BASE_URL, QV_HELPER_CA_FILE (its TLS
// certificate authority), QV_HELPER_KEY_ID and QV_HELPER_KEY_HEX (the
// channel key). With QV_HELPER_SCRIPTED=1 PowerShell and msiexec are
// answered in-process (msiexec leaves "installed-<version>" in
// QV_HELPER_SCRIPT_DIR); otherwise the msiexec stand-in of the machine runs
// and packages are checked against QV_HELPER_TRUST_CA_FILE.
// Exit status: 0 installed, 3 busy, 1 any other failure (the error on
// standard error).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "install/install_adapters.h"
#include "platform/filelock.h"
#include "platform/knownfolders.h"
#include "seam/crypto/encoding.h"
#include "zevkoinstall/privatedirs.h"
#include "zevkoinstall/steps.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void Point(const std::string& name) {
  if (Env("QV_HELPER_KILL_AT") == name) ::raise(SIGKILL);
  if (Env("QV_HELPER_PAUSE_AT") == name) {
    const std::filesystem::path dir = Env("QV_HELPER_PAUSE_DIR");
    std::ofstream(dir / "reached") << name;
    for (int i = 0; i < 6000 && !std::filesystem::exists(dir / "go"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

class PointResolver final : public zevkoinstall::Resolver {
 public:
  explicit PointResolver(std::shared_ptr<zevkoinstall::Resolver> inner) : inner_(std::move(inner)) {}
  errors::Result<void> CommitResolvedRelease(const hubupdate::ResolvedRelease& release) override {
    auto ok = inner_->CommitResolvedRelease(release);
    if (ok) Point("committed");
    return ok;
  }
  errors::Result<hubupdate::ResolvedRelease> ResolveLatestPackage(const context::Context& ctx) override {
    auto release = inner_->ResolveLatestPackage(ctx);
    if (release) Point("resolved");
    return release;
  }

 private:
  std::shared_ptr<zevkoinstall::Resolver> inner_;
};

class PointFetcher final : public zevkoinstall::Fetcher {
 public:
  explicit PointFetcher(std::shared_ptr<zevkoinstall::Fetcher> inner) : inner_(std::move(inner)) {}
  errors::Result<std::filesystem::path> Download(const context::Context& ctx, const std::string& url,
                                                 const std::filesystem::path& folder) override {
    auto path = inner_->Download(ctx, url, folder);
    if (path) Point("downloaded");
    return path;
  }

 private:
  std::shared_ptr<zevkoinstall::Fetcher> inner_;
};

// PowerShell answers its marker; msiexec records the version it installed.
class ScriptedRunner final : public zevkoinstall::Runner {
 public:
  errors::Result<std::string> Run(const context::Context&, const std::string& program,
                                  const std::vector<std::string>&) override {
    if (program.ends_with("powershell.exe")) return std::string("QUORVANTIDE_ZEVKO_MSI_VERIFIED\r\n");
    std::ofstream(std::filesystem::path(Env("QV_HELPER_SCRIPT_DIR")) / ("installed-" + version)) << "1";
    return std::string();
  }
  std::string version;
};

template <class Step>
void after(Step& step, std::string point) {
  step = [inner = step, point](auto&&... args) -> typename Step::result_type {
    auto result = inner(args...);
    if (result) Point(point);
    return result;
  };
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main() {
  const std::filesystem::path roaming = Env("QV_HELPER_ROAMING");
  const auto machine = platform::LinuxKnownFolders();
  platform::SetKnownFolders([roaming, machine](platform::KnownFolder f) -> errors::Result<std::filesystem::path> {
    if (f == platform::KnownFolder::kRoamingAppData) return roaming;
    return machine(f);
  });

  gui::InstallSettings settings;
  settings.releaseServerBaseURL = Env("QV_HELPER_BASE_URL");
  settings.trustAnchors = hubupdate::TrustAnchors{{Env("QV_HELPER_KEY_ID"), *seam::crypto::DecodeHex(Env("QV_HELPER_KEY_HEX"))}};
  settings.hubVersion = "1.0.0";
  settings.extraCAPEM = ReadFile(Env("QV_HELPER_CA_FILE"));
  std::shared_ptr<ScriptedRunner> scripted;
  if (Env("QV_HELPER_SCRIPTED") == "1") {
    scripted = std::make_shared<ScriptedRunner>();
    settings.runner = scripted;
  } else {
    auto runner = std::make_shared<zevkoinstall::ExecRunner>();
    runner->Trust.caFile = Env("QV_HELPER_TRUST_CA_FILE");
    settings.runner = runner;
  }

  auto dirs = zevkoinstall::PrepareInstallDirectories();
  if (!dirs) {
    std::cerr << dirs.error().Message() << "\n";
    return 1;
  }
  zevkoinstall::Installer installer = gui::newZevkoInstallerAt(dirs->stateDir, nullptr, settings);
  installer.Resolver = std::make_shared<PointResolver>(installer.Resolver);
  installer.Fetcher = std::make_shared<PointFetcher>(installer.Fetcher);
  zevkoinstall::detail::Steps steps = zevkoinstall::detail::DefaultSteps();
  after(steps.acquireLock, "locked");
  after(steps.protectDownloadedPackage, "protected");
  after(steps.guardPackage, "guarded");
  after(steps.verifyNativePackageFor, "verified");
  after(steps.installNativePackageFor, "installed");
  if (scripted) {
    auto verify = steps.verifyNativePackageFor;
    steps.verifyNativePackageFor = [verify, scripted](const context::Context& ctx, zevkoinstall::Runner& runner,
                                                      const zevkoinstall::PackageIdentity& id,
                                                      const std::filesystem::path& pkg, const std::string& version) {
      scripted->version = version;
      return verify(ctx, runner, id, pkg, version);
    };
  }

  auto result = zevkoinstall::detail::install(installer, context::Context::Background(), dirs->transactionDir, steps);
  dirs->cleanup();
  if (!result) {
    std::cerr << result.error().Message() << "\n";
    return errors::Is(result.error(), platform::ErrLockHeld) ? 3 : 1;
  }
  std::cout << result->Version << "\n";
  return 0;
}
