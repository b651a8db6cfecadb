// Times installing Saxel through the app hub (the row's install: the
// provider's look at the machine, the preview of the signed channel, the
// pinned transaction for a signed MSI served over HTTPS from 127.0.0.1,
// the msiexec stand-in, the version confirmation on the installed copy,
// proven first, and the last look) against the same work done by standard
// tools in the same run: curl download, sha256sum, osslsigncode verify,
// msiextract and the extracted stand-in's "version". Rounds alternate so
// that machine noise falls on both alike; the best time of each counts.
// Prints the times and the ratio; exits 1 when it exceeds the target.
//   appinstall_bench MSIEXEC_STANDIN [MIB] [ROUNDS] [TARGET]
// With APPINSTALL_BENCH_PHASES set, every round also prints how long the
// transaction took (download to msiexec) and the rest of the row's install
// (the looks at the machine, the preview, the version confirmation), and
// each program the transaction ran.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "appdescriptor/appdescriptor.h"
#include "appinstall/appinstall.h"
#include "entrypoint/entrypoint.h"
#include "escalate/escalate.h"
#include "install/install_adapters.h"
#include "msifixture/msifixture.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "producthub/app_hub.h"
#include "producthub/service.h"
#include "producthub/testing/fakes.h"
#include "releaseserver/releaseserver.h"
#include "verbapp/runner.h"
#include "verbappservice/hub_provider.h"
#include "verbappservice/provider.h"
#include "verbappservice/testing/fakes.h"
#include "verbappstandin/package.h"
#include "bench/msi_machine.h"
#include "bench/served_install.h"
#include "bench/target.h"
#include "bench/toolbox.h"

namespace {

using bench::Clock;
using bench::Fail;
using bench::Seconds;
using bench::Tool;
namespace fs = std::filesystem;

constexpr const char* kVersion = "2.0.1";

// The app hub as the program builds it for one app, over these
// installer settings, allowed every action by its catalog.
struct Hub {
  std::shared_ptr<producthub::Service> service;
  std::shared_ptr<producthub::AppHub> apps;
};

// The transaction's runner, printing how long each program it runs took.
class TimedRunner final : public zevkoinstall::Runner {
 public:
  explicit TimedRunner(std::shared_ptr<zevkoinstall::Runner> inner) : inner_(std::move(inner)) {}
  errors::Result<std::string> Run(const context::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override {
    const auto start = Clock::now();
    auto result = inner_->Run(ctx, program, args);
    std::fprintf(stderr, "  %s %.3fs\n", fs::path(program).filename().c_str(), Seconds(start));
    return result;
  }

 private:
  std::shared_ptr<zevkoinstall::Runner> inner_;
};

// The seconds the last transaction took.
double transactionSeconds = 0;

Hub NewHub(const gui::InstallSettings& settings, const fs::path& trustCA, const fs::path& lock) {
  const appinstall::PreviewerFactory previewers =
      [settings](const appdescriptor::Descriptor& app,
                 const std::string& channel) -> errors::Result<std::shared_ptr<appinstall::Previewer>> {
    std::string cache = hubupdate::DefaultCatalogCheckPath().value_or("");
    auto checker = TRY(gui::newAppCatalogChecker(settings, app, channel, std::move(cache)));
    return std::make_shared<appinstall::CatalogPreviewer>(std::move(checker));
  };
  escalate::Runner dispatcher;
  dispatcher.InstallVerbApp = [settings](const context::Context& ctx, const appdescriptor::Descriptor& app,
                                         const zevkoinstall::ExpectedRelease& pin) {
    const auto start = Clock::now();
    auto installed = gui::installVerbAppInProcessWith(ctx, app, pin, settings);
    transactionSeconds = Seconds(start);
    return installed;
  };
  appinstall::Service installer;
  installer.Channel = "production";
  installer.NewPreviewer = previewers;
  installer.Elevate = [dispatcher](const context::Context& ctx, const appdescriptor::Descriptor& app,
                                   const zevkoinstall::ExpectedRelease& pin) {
    return dispatcher.InstallApp(ctx, app, pin);
  };
  auto desc = *appdescriptor::Lookup("saxel");
  std::shared_ptr<verbapp::Verifier> verifier =
      entrypoint::NewWindowsVerifier({.trust = msipackage::Trust{.caFile = trustCA.string()}});
  auto verbs = verbapp::New(desc, {.Verifier = verifier});
  if (!verbs) Fail(verbs.error().Message());

  verbappservice::Config config;
  config.Descriptor = desc;
  config.Channel = "production";
  config.Runner = verbappservice::VerbRunner(std::move(*verbs));
  config.Installer = verbappservice::InstallerOf(std::move(installer));
  config.Remover = std::make_shared<verbappservice::testing::FakeRemover>();
  config.NewPreviewer = previewers;
  config.Lock = zevkomutation::Coordinator(lock);
  config.Log = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  auto provider = verbappservice::New(std::move(config));
  if (!provider) Fail(provider.error().Message());

  auto log = std::make_shared<producthub::testing::CallLog>();
  Hub hub;
  hub.service = std::make_shared<producthub::Service>(
      producthub::ServiceConfig{.catalogManaged = std::make_shared<producthub::testing::FakeManaged>(log)});
  hub.apps = producthub::NewAppHub(false, {verbappservice::HubProvider(std::move(*provider))});
  producthub::LinkAppHub(hub.service, hub.apps);
  return hub;
}

}  // namespace

int main(int argc, char** argv) {
  const auto run = bench::StartInstallRun(argc, argv);
  if (!run) return 2;
  const auto& root = run->machine.root;

  // The package: the signed stand-in and one file of incompressible bytes.
  std::string payload = bench::IncompressibleBytes(run->mib);
  verbappstandin::Fixture answers;
  answers.version = kVersion;
  auto built = verbappstandin::BuildSignedPackage(
      *run->authority, "saxel", root / "saxel.msi",
      {.version = kVersion, .fixture = answers, .sign = {}, .executable = {}, .extraFiles = {{"payload.bin", payload}}});
  if (!built) Fail("package: " + built.error().Message());
  payload.clear();
  payload.shrink_to_fit();

  auto server = releaseserver::Server::Start();
  if (!server) Fail(server.error().Message());
  auto key = *releaseserver::SigningKey::Generate("zevko-catalog-production-v1");
  releaseserver::Release release;
  release.app = "saxel";
  release.version = kVersion;
  release.package = bench::ReadFile(root / "saxel.msi");
  release.min_hub_version = "0.1.0";
  releaseserver::Publication pub;
  pub.signer = key;
  pub.generation = 2;
  pub.releases = {release};
  pub.signed_channel = "saxel/production";
  pub.pointer_path = "channels/saxel/production.json";
  auto published = (*server)->Publish(pub);
  if (!published) Fail(published.error().Message());
  release.package.clear();
  const std::string url = published->packages.at(0).url;

  auto [settings, runner] = bench::InstallFrom(**server, key, run->authority->caFile(), root.path());
  if (std::getenv("APPINSTALL_BENCH_PHASES") != nullptr) settings.runner = std::make_shared<TimedRunner>(runner);

  double ours = 1e30, tools = 1e30;
  for (int i = 0; i < run->rounds; ++i) {
    // A machine without the app and a user without install state.
    run->machine.Clear();
    fs::create_directories(root / "roaming/Ostrevale/Quorvantide");
    Hub hub = NewHub(settings, run->authority->caFile(), root / "roaming/Ostrevale/Quorvantide/onboarding.lock");
    auto start = Clock::now();
    const producthub::AppSnapshot row = hub.apps->InstallApp("saxel");
    const double install = Seconds(start);
    ours = std::min(ours, install);
    if (std::getenv("APPINSTALL_BENCH_PHASES") != nullptr) {
      std::fprintf(stderr, "round %d: install %.3fs  transaction %.3fs  rest %.3fs\n", i + 1, install,
                   transactionSeconds, install - transactionSeconds);
    }
    if (!row.FailureKind.empty() || row.InstalledVersion != kVersion) {
      Fail("install: " + producthub::ToJSON(row).dump());
    }

    fs::remove_all(root / "tools");
    fs::create_directories(root / "tools/out");
    const std::string file = (root / "tools/package.msi").string();
    start = Clock::now();
    bench::InstallByHand(Tool, root.path(), url, file, run->authority->caFile(), root / "tools/out");
    fs::path exe;
    for (const auto& entry : fs::recursive_directory_iterator(root / "tools/out")) {
      if (entry.path().filename() == "saxel.exe") exe = entry.path();
    }
    if (exe.empty()) Fail("msiextract laid out no saxel.exe");
    fs::permissions(exe, fs::perms::owner_exec, fs::perm_options::add);
    if (Tool(exe.string(), {"version"}) != std::string(kVersion) + "\n") Fail("the extracted stand-in's version differs");
    tools = std::min(tools, Seconds(start));
  }
  const double ratio = ours / tools;
  std::printf("package %d MiB  app hub install %.3fs  curl+sha256sum+osslsigncode+msiextract+version %.3fs\n",
              run->mib, ours, tools);
  return bench::WithinTarget("ratio app hub install / the tools", ratio, run->target) ? 0 : 1;
}
