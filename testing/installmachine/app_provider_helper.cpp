// One desktop app's provider as the program builds it, in a process of its
// own on a test machine, for the tests that kill the program in the middle
// of a change: the real verb runner (its proof trusting the test
// authority), the real app installer resolving on the test release server
// and installing in process through the machine's msiexec, and the change
// lock beside the onboarding state of the machine's user.
//
//   app_provider_helper <app>
//
// Reads one command a line from standard input and answers each with the
// row as one line of JSON: "refresh", "install", "check" (for updates),
// "update". It prints
// "ready" first. The user's folders come from QV_HELPER_ROAMING, the
// machine's from QUORVANTIDE_MACHINE_ROOT, the release server from
// QV_HELPER_BASE_URL, QV_HELPER_CA_FILE (its TLS certificate authority),
// QV_HELPER_KEY_ID and QV_HELPER_KEY_HEX (the channel key); packages and
// entry points are proven against QV_HELPER_TRUST_CA_FILE.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "appdescriptor/appdescriptor.h"
#include "appinstall/appinstall.h"
#include "entrypoint/entrypoint.h"
#include "escalate/escalate.h"
#include "hubupdate/hubupdate.h"
#include "install/install_adapters.h"
#include "installmachine/helper_input.h"
#include "journey/paths.h"
#include "platform/knownfolders.h"
#include "producthub/records.h"
#include "seam/crypto/encoding.h"
#include "verbapp/runner.h"
#include "verbappservice/collaborators.h"
#include "verbappservice/provider.h"
#include "verbappservice/testing/fakes.h"
#include "zevkomutation/coordinator.h"

namespace {

using installmachine::Env;
using installmachine::ReadFile;

int Fail(const errors::Error& err) {
  std::cerr << err.Message() << "\n";
  return 1;
}

gui::InstallSettings Settings() {
  gui::InstallSettings settings;
  settings.releaseServerBaseURL = Env("QV_HELPER_BASE_URL");
  auto key = seam::crypto::DecodeHex(Env("QV_HELPER_KEY_HEX"));
  if (key) settings.trustAnchors = hubupdate::TrustAnchors{{Env("QV_HELPER_KEY_ID"), *key}};
  settings.hubVersion = "1.0.0";
  settings.extraCAPEM = ReadFile(Env("QV_HELPER_CA_FILE"));
  auto runner = std::make_shared<zevkoinstall::ExecRunner>();
  runner->Trust.caFile = Env("QV_HELPER_TRUST_CA_FILE");
  settings.runner = runner;
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: app_provider_helper <app>\n";
    return 2;
  }
  const std::filesystem::path roaming = Env("QV_HELPER_ROAMING");
  const auto machine = platform::LinuxKnownFolders();
  platform::SetKnownFolders([roaming, machine](platform::KnownFolder f) -> errors::Result<std::filesystem::path> {
    if (f == platform::KnownFolder::kRoamingAppData) return roaming;
    return machine(f);
  });
  auto desc = appdescriptor::Lookup(argv[1]);
  if (!desc) return Fail(errors::Errorf("app_provider_helper: no app %q", argv[1]));
  const gui::InstallSettings settings = Settings();

  const appinstall::PreviewerFactory previewers = [settings](const appdescriptor::Descriptor& app, const std::string& channel)
      -> errors::Result<std::shared_ptr<appinstall::Previewer>> {
    std::string cache = hubupdate::DefaultCatalogCheckPath().value_or("");
    auto checker = TRY(gui::newAppCatalogChecker(settings, app, channel, std::move(cache)));
    return std::make_shared<appinstall::CatalogPreviewer>(std::move(checker));
  };
  appinstall::Service installer;
  installer.Channel = "production";
  installer.NewPreviewer = previewers;
  escalate::Runner dispatcher;
  dispatcher.InstallVerbApp = [settings](const context::Context& ctx, const appdescriptor::Descriptor& app,
                                         const zevkoinstall::ExpectedRelease& pin) {
    return gui::installVerbAppInProcessWith(ctx, app, pin, settings);
  };
  installer.Elevate = [dispatcher](const context::Context& ctx, const appdescriptor::Descriptor& app,
                                   const zevkoinstall::ExpectedRelease& pin) {
    return dispatcher.InstallApp(ctx, app, pin);
  };

  std::shared_ptr<verbapp::Verifier> verifier =
      entrypoint::NewWindowsVerifier({.trust = msipackage::Trust{.caFile = Env("QV_HELPER_TRUST_CA_FILE")}});
  auto verbs = verbapp::New(*desc, {.Verifier = verifier});
  if (!verbs) return Fail(verbs.error());
  auto paths = journey::DefaultPaths();
  if (!paths) return Fail(paths.error());

  verbappservice::Config config;
  config.Descriptor = *desc;
  config.Channel = "production";
  config.Runner = verbappservice::VerbRunner(std::move(*verbs));
  config.Installer = verbappservice::InstallerOf(std::move(installer));
  // Removals are not driven through this helper.
  config.Remover = std::make_shared<verbappservice::testing::FakeRemover>();
  config.NewPreviewer = previewers;
  config.Lock = zevkomutation::Coordinator(paths->lock);
  config.Log = [](std::string_view line) { std::cerr << line << "\n"; };
  auto provider = verbappservice::New(std::move(config));
  if (!provider) return Fail(provider.error());

  std::cout << "ready" << std::endl;
  const auto ctx = context::Context::Background();
  for (std::string command; std::getline(std::cin, command);) {
    producthub::AppSnapshot row;
    if (command == "refresh") {
      row = (*provider)->Refresh(ctx);
    } else if (command == "install") {
      row = (*provider)->Install(ctx);
    } else if (command == "check") {
      row = (*provider)->CheckForUpdates(ctx);
    } else if (command == "update") {
      row = (*provider)->Update(ctx);
    } else {
      std::cout << "unknown command " << command << std::endl;
      continue;
    }
    std::cout << producthub::ToJSON(row).dump() << std::endl;
  }
  return 0;
}
