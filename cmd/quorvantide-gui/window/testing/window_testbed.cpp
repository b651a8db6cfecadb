// quorvantide-window-testbed --machine <folder> [--elements <file>]
//                            [--select <selector>]...
// The program's real window, with its own services, bindings and
// diagnostics (the QUORVANTIDE_* variables of diagnostic_hooks.h), on a
// test machine under the folder: the build's installer stand-ins, Zevko's
// signed releases on a release server on 127.0.0.1 (1.0.0 published), so
// that Zevko can be installed and removed from the window, and Saxel's and
// Corvinel's (1.0.0, the signed stand-in app), whose installed entry points
// the services prove against the machine's signer. The build's program is
// installed root-owned in the machine's Program Files and is the
// executable the testbed was started as, so that removing an app's data
// elevates that copy as the helper.
// For tests that work the window with real input events on a virtual
// display: --elements names the file where the window keeps the boxes of
// the page's elements that match each --select (webshell::RunHooks).
//
// Each line on standard input is a command of the machine
// (gui::testing::MachineRun::Answer), answered by one line on standard
// output, e.g.:
//   publish <version> <generation>            testbed: published <version>
//   publish-app <app> <version> <generation>  testbed: published <app> <version>
//   app-running <app> <verb>                  testbed: <app> <verb> running <count>
//   stop-node                                 testbed: node stopped
//   start-node                                testbed: node started
// or "testbed: error <text>". When standard input closes, the window
// closes; no node of the machine outlives the testbed.
//
// With --console (the run command's mode, scripts/run.sh) the lines are
// the console's instead (console.h): help, publish, hold, let-go,
// stop-node, start-node, status, answered by lines that begin "run: ". The
// machine then keeps its channels' keys, authorities and offers in the
// folder for the next run on it, its Zevko packages carry the editor's
// stand-in, and the program is also installed from its signed package with
// a channel of its own that offers the next version (as the page's test
// host's --installed-program does). With --catalog the product catalog of
// that file is served, signed, by a catalog host of the machine on
// 127.0.0.1, in place of the published one. The machine's settings (its
// servers, keys and signers) are written to
// <folder>/testmachine-settings.json, as the test machine's build of the
// program reads them (testmachine_settings.h), and the window takes them
// from there. SIGINT, SIGTERM and SIGHUP close the
// window as the end of standard input does; no program installed on the
// machine (a launched app, the editor, the node) outlives the testbed.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "application_options.h"
#include "console.h"
#include "diagnostic_hooks.h"
#include "appupdate/startedexecutable.h"
#include "cataloghost/cataloghost.h"
#include "install/testing/installed_program.h"
#include "install/testing/machine.h"
#include "platform/testing/wholefile.h"
#include "programmsi/installed_program.h"
#include "programmsi/programmsi.h"
#include "programmsi/window_channel.h"
#include "startup.h"
#include "testmachine_settings.h"
#include "webshell/shell.h"
#include "webshell/window.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quorvantide-window-testbed --machine <folder> [--console [--catalog <file>]] [--elements <file>]\n"
    "                                  [--select <selector>]...\n";

// Destroys the window, once it exists; the window's end ends the run.
void CloseWindowWhenOpen() {
  while (true) {
    auto closed = webshell::InvokeOnMainThread([] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w != nullptr; w = w->next) gtk_widget_destroy(GTK_WIDGET(w->data));
      g_list_free(windows);
    });
    if (closed) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The app-removal helper is this build's program installed on the machine,
// started as the executable the user started (before any thread runs).
errors::Result<void> InstallTheProgram(const gui::testing::MachineRun& run) {
  const auto program = TRY(gui::testing::InstallProgram(run.machine(), QV_PROGRAM_PATH, QV_APP_MODES_PATH));
  ::setenv(appupdate::startedExecutableVariable.data(), program.c_str(), 1);
  return errors::Ok();
}

std::string ReadCatalogFile(const std::filesystem::path& path) {
  return platform::testing::ReadWholeFile(path).value_or("");
}

// The product catalog of the file, served by a catalog host of the machine
// with its images (named by their digests in "assets" beside it), at a
// revision above every one an earlier run on the folder published.
errors::Result<std::unique_ptr<cataloghost::Host>> HostTheCatalog(const std::filesystem::path& file,
                                                                  const std::filesystem::path& folder,
                                                                  quorvantide::ConstructionOptions& construction) {
  auto catalog = nlohmann::ordered_json::parse(ReadCatalogFile(file), nullptr, false);
  if (!catalog.is_object() || !catalog.contains("revision") || !catalog["revision"].is_number_unsigned()) {
    return errors::Errorf("testbed: %s is not a product catalog with a revision", file.string());
  }
  const auto kept = folder / "catalog-revision";
  std::uint64_t revision = catalog["revision"].get<std::uint64_t>();
  if (std::uint64_t last = 0; std::ifstream(kept) >> last) revision = std::max(revision, last + 1);
  if (!(std::ofstream(kept, std::ios::trunc) << revision)) {
    return errors::Errorf("testbed: cannot write %s", kept.string());
  }
  catalog["revision"] = revision;
  std::map<std::string, std::string> images;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path() / "assets", error)) {
    images["sha256:" + entry.path().filename().string()] = ReadCatalogFile(entry.path());
  }
  if (error) return errors::Errorf("testbed: cannot read the catalog's images: %s", error.message());
  auto host = TRY(cataloghost::Host::Start());
  host->Publish(catalog.dump(2), revision, images);
  construction.productCatalogHost = quorvantide::ConstructionOptions::ProductCatalogHost{
      .baseURL = host->BaseURL(), .keys = host->TrustedKeys(), .extraCAPEM = host->CACertificate()};
  return host;
}

// Where the console's machine keeps its settings for the program installed
// on it (testmachine_settings.h).
constexpr const char* kSettingsFile = "testmachine-settings.json";

// Writes the machine's settings to file and gives construction back what
// the file holds: the program channel's keys and the executable the user
// started, which the file does not name, stay.
errors::Result<void> TakeSettingsFromTheFile(const std::filesystem::path& file,
                                             quorvantide::ConstructionOptions& construction) {
  TRY(gui::testing::WriteTestMachineSettings(file, construction));
  quorvantide::ConstructionOptions fromFile;
  fromFile.selfUpdate = construction.selfUpdate;
  if (construction.selfUpdateReleases) {
    fromFile.selfUpdateReleases = quorvantide::ConstructionOptions::SelfUpdateReleases{
        .baseURL = "", .keys = construction.selfUpdateReleases->keys, .extraCAPEM = "",
        .startedExecutable = construction.selfUpdateReleases->startedExecutable};
  }
  TRY(gui::testing::ReadTestMachineSettings(file, fromFile));
  construction = std::move(fromFile);
  return errors::Ok();
}

// A signal to end the run writes its number here; a thread of ours closes
// the window (a handler may do nothing more).
int endPipe[2] = {-1, -1};

void AskToEnd(int signal) {
  const char byte = static_cast<char>(signal);
  (void)!::write(endPipe[1], &byte, 1);
}

void EndOnSignals() {
  if (::pipe2(endPipe, O_CLOEXEC) != 0) return;
  struct sigaction action = {};
  action.sa_handler = AskToEnd;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  std::thread([] {
    char byte = 0;
    while (::read(endPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::cout << "run: ending: the window, the node and the servers stop" << std::endl;
    CloseWindowWhenOpen();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::string machineFolder;
  std::string elements;
  std::vector<std::string> selectors;
  bool console = false;
  std::string catalogFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--machine" && i + 1 < argc) {
      machineFolder = argv[++i];
    } else if (arg == "--console") {
      console = true;
    } else if (arg == "--catalog" && i + 1 < argc) {
      catalogFile = argv[++i];
    } else if (arg == "--elements" && i + 1 < argc) {
      elements = argv[++i];
    } else if (arg == "--select" && i + 1 < argc) {
      selectors.emplace_back(argv[++i]);
    } else {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
  }
  if (machineFolder.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }

  if (console) EndOnSignals();
  gui::testing::Releases::Options releases;
  if (console) {
    // Saxel's backups lie in the machine's home, apart from the data a
    // removal may take.
    const auto backups = std::filesystem::absolute(machineFolder) / "home/backups/Saxel";
    std::error_code ignored;
    std::filesystem::create_directories(backups, ignored);
    releases = {.keep = true, .editorProgram = QV_ZEVKO_EDITOR_PATH, .saxelStorage = backups};
  }
  auto started = gui::testing::MachineRun::Start(machineFolder, QV_SYSTEM_DIR, QV_ZEVKONODE_PATH, releases);
  if (!started) {
    std::fprintf(stderr, "testbed: test machine: %s\n", started.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<gui::testing::MachineRun> machine = std::move(*started);
  if (auto installed = InstallTheProgram(*machine); !installed) {
    std::fprintf(stderr, "testbed: test machine: %s\n", installed.error().Message().c_str());
    return 1;
  }
  quorvantide::ConstructionOptions construction;
  construction.zevkoReleases = machine->releases().settings();
  construction.appEntryPointTrust = machine->appTrust();
  std::unique_ptr<programmsi::InstalledProgram> program;
  std::unique_ptr<cataloghost::Host> catalogHost;
  if (console) {
    // The channel offers the test machine's build of each version, which
    // that build's updater installs.
    programmsi::ProgramFiles testMachineBuild = programmsi::BuiltProgramFiles();
    testMachineBuild.updater = QV_TESTMACHINE_UPDATER;
    testMachineBuild.windowModule = QV_TESTMACHINE_MODULE;
    auto installed = programmsi::InstallForTheWindow(std::filesystem::path(machineFolder) / "program", construction,
                                                     testMachineBuild);
    if (!installed) {
      std::fprintf(stderr, "testbed: test machine: %s\n", installed.error().Message().c_str());
      return 1;
    }
    program = std::move(*installed);
    if (!catalogFile.empty()) {
      auto hosted = HostTheCatalog(catalogFile, machineFolder, construction);
      if (!hosted) {
        std::fprintf(stderr, "testbed: test machine: %s\n", hosted.error().Message().c_str());
        return 1;
      }
      catalogHost = std::move(*hosted);
    }
    // A Zevko installed on an earlier run starts with the machine, as its
    // service would with Windows.
    std::error_code ignored;
    if (std::filesystem::exists(machine->machine().ZevkoFolder() / "zevko-node.exe", ignored)) {
      std::cout << "run: " << machine->Answer("start-node") << std::endl;
    }
    // The editor's stand-in says in the console that it started.
    const std::string out = "/proc/" + std::to_string(::getpid()) + "/fd/1";
    ::setenv("QUORVANTIDE_TESTMACHINE_CONSOLE", out.c_str(), 1);
    // The window takes the machine's settings from the file the machine
    // writes for the program installed on it, so that the file is proven
    // to carry all a window of the machine needs.
    // The file is written through the machine's folder as the kernel
    // resolves it (the file layer follows no link on the way).
    std::error_code unresolved;
    const auto folder = std::filesystem::canonical(machineFolder, unresolved);
    const auto file = (unresolved ? std::filesystem::absolute(machineFolder) : folder) / kSettingsFile;
    auto settings = TakeSettingsFromTheFile(file, construction);
    if (!settings) {
      std::fprintf(stderr, "testbed: test machine: %s\n", settings.error().Message().c_str());
      return 1;
    }
  }

  webshell::ApplicationOptions app = quorvantide::applicationOptions(construction);
  webshell::RunHooks hooks = quorvantide::diagnosticHooks(gui::kAppUserModelID);
  hooks.element_rects = elements;
  hooks.element_selectors = selectors;
  // A picture at most half a second old, for a test that saves one after
  // the page changed.
  hooks.picture_interval = std::chrono::milliseconds(500);

  if (console) {
    std::thread([run = machine.get(), program = program.get()] {
      gui::testing::Console commands(*run, program);
      std::cout << "run: ready; type help for the commands" << std::endl;
      std::string line;
      while (std::getline(std::cin, line)) std::cout << commands.Answer(line) << std::flush;
      CloseWindowWhenOpen();
    }).detach();
  } else {
    std::thread([run = machine.get()] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (!line.empty()) std::cout << "testbed: " << run->Answer(line) << std::endl;
      }
      CloseWindowWhenOpen();
    }).detach();
  }

  const std::string updaterRunsBefore = program ? program->Answer("updater-runs").value_or("") : "";
  auto ran = webshell::Run(app, quorvantide::mainWindowOptions(), hooks);
  // On this machine the program's updater only records the hand-over; the
  // program has closed its window for it.
  if (program && program->Answer("updater-runs").value_or("") != updaterRunsBefore) {
    std::cout << "run: the program handed its update to the updater and closed; on the test machine the updater\n"
                 "run: only records that (" << (std::filesystem::path(machineFolder) / "program/updater-runs").string()
              << ") and installs nothing" << std::endl;
  }
  if (!ran) std::fprintf(stderr, "testbed: %s\n", ran.error().Message().c_str());
  // No node of the machine outlives the window. As the program does, the
  // process ends at once: calls still running on their own tasks are cut
  // off, and no destructor runs under them.
  gui::testing::StopZevkoService();
  machine->EndInstalledPrograms();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(ran ? 0 : 1);
}
