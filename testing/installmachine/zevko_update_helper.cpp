// Runs one Zevko update as the program does (the control client, the
// checker, the pinned install through the dispatcher, the change lock), for
// the tests that kill the program in the middle of an update or race it
// against another change from a second process.
//
// Prints "state <state> <phase>" on standard output whenever the update's
// snapshot changes, so that a test can kill it at a step. The user's folders
// come from QV_HELPER_ROAMING (an elevated run takes none from the usual
// variables), the release server from QV_HELPER_BASE_URL,
// QV_HELPER_CA_FILE (its TLS certificate authority), QV_HELPER_KEY_ID and
// QV_HELPER_KEY_HEX (the channel key); QV_HELPER_MSI_CA is the authority the
// package signature must chain to. The machine is QUORVANTIDE_MACHINE_ROOT's.
// Exit status: 0 applied, 3 the change lock was busy, 4 nothing offered,
// 1 the update failed (its snapshot on standard error).
#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "hubupdate/update_service.h"
#include "install/install_adapters.h"
#include "installmachine/helper_input.h"
#include "install/zevko_updater.h"
#include "nodeclient/nodeclient.h"
#include "platform/knownfolders.h"
#include "seam/crypto/encoding.h"
#include "zevkomutation/coordinator.h"

namespace {

using installmachine::Env;
using installmachine::ReadFile;

}  // namespace

int main() {
  // Tasks of the services (the node client's, the HTTPS clients') may still
  // be ending when main returns; OpenSSL's clean-up at exit would then free
  // the state they hold under them, which the leak checker reports.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const std::filesystem::path roaming = Env("QV_HELPER_ROAMING");
  if (roaming.empty()) {
    std::cerr << "QV_HELPER_ROAMING is not set\n";
    return 1;
  }
  const auto machine = platform::LinuxKnownFolders();
  platform::SetKnownFolders([roaming, machine](platform::KnownFolder f) -> errors::Result<std::filesystem::path> {
    if (f == platform::KnownFolder::kRoamingAppData) return roaming;
    return machine(f);
  });
  auto key = seam::crypto::DecodeHex(Env("QV_HELPER_KEY_HEX"));
  if (!key) {
    std::cerr << "bad key\n";
    return 1;
  }
  gui::InstallSettings settings;
  settings.releaseServerBaseURL = Env("QV_HELPER_BASE_URL");
  settings.trustAnchors = hubupdate::TrustAnchors{{Env("QV_HELPER_KEY_ID"), *key}};
  settings.hubVersion = "1.0.0";
  settings.extraCAPEM = ReadFile(Env("QV_HELPER_CA_FILE"));
  auto runner = std::make_shared<zevkoinstall::ExecRunner>();
  runner->Trust.caFile = Env("QV_HELPER_MSI_CA");
  settings.runner = runner;

  auto checker = gui::newZevkoCatalogChecker(settings, (roaming / "Quorvantide/catalog-check.json").string());

  escalate::Runner dispatcher;
  dispatcher.InstallZevkoPinned = [settings](const context::Context& ctx, const zevkoinstall::ExpectedRelease& pin,
                                             const escalate::ProgressCallback& report) {
    return gui::platformPinnedZevkoRunnerWith(ctx, pin, report, settings);
  };
  auto installer = std::make_shared<gui::privilegedZevkoPackageUpdater>(
      gui::newPrivilegedZevkoPackageUpdater(dispatcher, [] { return errors::Result<std::string>("/proc/self/exe"); }));
  const nodeclient::Client client = nodeclient::Client::New({nodeclient::WithHubVersion("1.0.0")});
  hubupdate::Service updates(hubupdate::ServiceConfig{
      .status = [client](const context::Context& ctx) { return client.Status(ctx); },
      .installer = installer,
      .catalog = hubupdate::CatalogReaderFor(std::move(checker)),
  });
  updates.SetMutations(zevkomutation::Coordinator(roaming / "Ostrevale/Quorvantide/onboarding.lock"));

  const hubupdate::Snapshot offered = updates.CheckNow();
  if (offered.State != "available") {
    std::cerr << offered.ToJSON() << "\n";
    return 4;
  }
  hubupdate::Snapshot seen = updates.Apply();
  if (seen.State != "applying") return 3;
  std::cout << "state " << seen.State << " " << seen.Phase << std::endl;
  while (!updates.WaitIdle(std::chrono::milliseconds(5))) {
    const hubupdate::Snapshot now = updates.State();
    if (now.State != seen.State || now.Phase != seen.Phase) {
      std::cout << "state " << now.State << " " << now.Phase << std::endl;
      seen = now;
    }
  }
  const hubupdate::Snapshot last = updates.State();
  std::cout << "state " << last.State << " " << last.Phase << std::endl;
  if (last.State == "applied") return 0;
  std::cerr << last.ToJSON() << "\n";
  return 1;
}
