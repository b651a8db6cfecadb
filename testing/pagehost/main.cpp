// quorvantide-pagehost [--probe] [--machine <folder>]: serves the page and
// the window's bound services on 127.0.0.1 for end-to-end tests. Prints one
// line,
//   pagehost: listening <entry address>
// and serves until its standard input closes or it receives SIGTERM/SIGINT.
//
// --probe binds a test service besides the window's. --machine runs the
// services on a test machine under the folder: the build's installer
// stand-ins, Zevko's signed releases on a release server on 127.0.0.1 (1.0.0
// published), the installed node started as the Zevko service, and the
// desktop apps' signed releases (Saxel and Corvinel 1.0.0, the signed
// stand-in app), whose installed entry points the services prove against
// the machine's signer. Each line on standard input is then a command,
// answered by one line:
//   publish <version> <generation>            pagehost: published <version>
//   publish-app <app> <version> <generation>  pagehost: published <app> <version>
//   hold-package <version>                    pagehost: holding <version>
//   hold-app <app> <version>                  pagehost: holding <app> <version>
//   let-go                                    pagehost: packages let go
//   app-fixture <app> <fixture JSON>          pagehost: <app> fixture written
//   app-running <app> <verb>                  pagehost: <app> <verb> running <count>
//   stop-node                                 pagehost: node stopped
//   start-node                                pagehost: node started
// or "pagehost: error <text>". A held package's downloads wait (an install
// stays in its download) until "let-go". "app-fixture" sets how the
// installed app answers from then on (the stand-in's fixture,
// testing/verbappstandin/fixture.h, as one line of JSON: e.g.
// {"version":"1.0.0","verbs":{"start":{"hang":true}}} keeps a launched app
// running); "app-running" counts the installed app's processes of that verb
// still running. No app process the machine logged outlives the host. The
// build's program is installed root-owned in the machine's Program Files
// and is the executable the host was started as, so that removing an app's
// data elevates that copy as the helper (QUORVANTIDE_PKEXEC may name the
// prompt its elevation asks).
//
// With --machine, --installed-program also installs this build's program
// on the machine from its signed MSI (kept in <folder>/program, so that a
// host started again on the folder finds it installed) and runs the
// services as that installed Quorvantide.exe, with the program's own
// channel on a release server of its own offering the next minor version.
// Its commands:
//   program-versions                 pagehost: program <installed> installed, <offered> offered
//   publish-program <version>        pagehost: published program <version>
//   hold-program <version>           pagehost: holding program <version>
//   break-program-digest <version>   pagehost: broke program <version>
//   drop-program-connection          pagehost: program connection dropped
//   restore-program-releases         pagehost: program releases restored
//   decline-prompt                   pagehost: prompt declined
//   accept-prompt                    pagehost: prompt accepted
//   previous-update <outcome>        pagehost: laid down <outcome> <id>
//   transactions                     pagehost: transactions: <id> <state> [<flag>...]; ... (or none)
//   updater-runs                     pagehost: updater runs: <count> <arguments>; ... (or none)
//   change-lock                      pagehost: change lock free | change lock held
// A published version is the channel's only release. A held package sends
// half its bytes and holds the rest; a broken one sends other bytes of its
// size; with the connection dropped every answer of the channel ends
// half-way; restoring ends all three. A declined elevation prompt is
// dismissed until accepted again. previous-update lays down, for the
// next start, the user's transaction record as the program leaves it when
// it starts the updater and the updater's result record of the outcome
// ("succeeded", "restart-required", "failed"). A transaction's flags are
// "replacement-requested", "reported" and "package" (its package is still
// there). The updater is a stand-in that records its arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "application_options.h"
#include "bindings/registry.h"
#include "host.h"
#include "appupdate/startedexecutable.h"
#include "install/install_adapters.h"
#include "installmachine/installed_program.h"
#include "installmachine/machine.h"
#include "installed_program.h"
#include "probe.h"

namespace {

// The app-removal helper is this build's program installed on the machine,
// started as the executable the user started (before any thread runs).
errors::Result<void> InstallTheProgram(const installmachine::MachineRun& run) {
  const auto program = TRY(installmachine::InstallProgram(run.machine(), QV_PROGRAM_PATH, QV_APP_MODES_PATH));
  ::setenv(appupdate::startedExecutableVariable.data(), program.c_str(), 1);
  return errors::Ok();
}

// An address on loopback that refuses every connection: a port held by a
// socket that never listens. What the tests give no server of their own
// (the maker's release server and its channels) is asked for there, never
// on the maker's real addresses.
errors::Result<std::string> RefusingAddress(platform::UniqueFd& held) {
  held = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!held || ::bind(held.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(held.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return errors::Errorf("pagehost: hold a loopback port: %s", std::strerror(errno));
  }
  return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

int main(int argc, char** argv) {
  bool probe = false;
  bool installedProgram = false;
  std::string machineFolder;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--probe") {
      probe = true;
    } else if (std::string_view(argv[i]) == "--machine" && i + 1 < argc) {
      machineFolder = argv[++i];
    } else if (std::string_view(argv[i]) == "--installed-program") {
      installedProgram = true;
    } else {
      std::fprintf(stderr, "usage: quorvantide-pagehost [--probe] [--machine <folder> [--installed-program]]\n");
      return 2;
    }
  }

  if (installedProgram && machineFolder.empty()) {
    std::fprintf(stderr, "pagehost: --installed-program needs --machine\n");
    return 2;
  }
  std::unique_ptr<installmachine::MachineRun> machine;
  std::unique_ptr<pagehost::InstalledProgram> program;
  quorvantide::ConstructionOptions construction;
  platform::UniqueFd refusingPort;
  auto refusing = RefusingAddress(refusingPort);
  if (!refusing) {
    std::fprintf(stderr, "%s\n", refusing.error().Message().c_str());
    return 1;
  }
  // The Zevko and self-update checks' address, unless the test names one;
  // a test machine's own servers replace both below.
  ::setenv("CATALOG_BASE_URL", refusing->c_str(), 0);
  construction.zevkoReleases = gui::builtinInstallSettings();
  construction.zevkoReleases->releaseServerBaseURL = *refusing;
  if (!machineFolder.empty()) {
    auto started = installmachine::MachineRun::Start(machineFolder, QV_SYSTEM_DIR, QV_ZEVKONODE_PATH);
    if (!started) {
      std::fprintf(stderr, "pagehost: %s\n", started.error().Message().c_str());
      return 1;
    }
    machine = std::move(*started);
    if (auto installed = InstallTheProgram(*machine); !installed) {
      std::fprintf(stderr, "pagehost: %s\n", installed.error().Message().c_str());
      return 1;
    }
    construction.zevkoReleases = machine->releases().settings();
    construction.appEntryPointTrust = machine->appTrust();
  }
  if (installedProgram) {
    auto installed = pagehost::InstallProgram(std::filesystem::path(machineFolder) / "program", construction);
    if (!installed) {
      std::fprintf(stderr, "pagehost: %s\n", installed.error().Message().c_str());
      return 1;
    }
    program = std::move(*installed);
  }

  // The window's own options: the same services, bound the same way.
  webshell::ApplicationOptions app = quorvantide::applicationOptions(construction);
  if (probe) {
    auto registry = std::make_shared<bindings::Registry>(*app.services);
    auto bound = registry->Service(std::make_shared<pagehost::Probe>(), "pagehost", "Probe")
                     .Method("Echo", &pagehost::Probe::Echo)
                     .Method("Wait", &pagehost::Probe::Wait)
                     .Method("Arrived", &pagehost::Probe::Arrived)
                     .Done();
    if (!bound) {
      std::fprintf(stderr, "%s\n", bound.error().Message().c_str());
      return 1;
    }
    app.services = registry;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  pagehost::Host host(app);
  if (auto started = host.Start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 1;
  }
  std::cout << "pagehost: listening " << host.entry_url() << std::endl;

  // Standard input closing (the test runner went away) also ends the host;
  // on a test machine each line is a command.
  std::thread([run = machine.get(), installed = program.get()] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (run == nullptr || line.empty()) continue;
      std::optional<std::string> answer = installed != nullptr ? installed->Answer(line) : std::nullopt;
      std::cout << "pagehost: " << (answer ? *answer : run->Answer(line)) << std::endl;
    }
    kill(getpid(), SIGTERM);
  }).detach();
  int signal = 0;
  sigwait(&stop, &signal);
  host.Stop();
  // No node of the machine outlives the host.
  program.reset();
  machine.reset();
  return 0;
}
