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
// (installmachine::MachineRun::Answer), answered by one line on standard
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
//
// With --account (and --console) the window is the user's: the program
// installed on the machine from its signed package, run as a desktop
// account made for the run in a mount namespace of the testbed's own
// (desktop_account.h), with the test machine's real updater, so that its
// own update installs the next release and starts it again
// (account_window.h). The machine's Zevko service then runs as that
// account, as Zevko's service is the user's. Where the account cannot
// reach the machine's folder, the window runs in the testbed as without
// the option, and the console says why. A console run refuses a folder
// that the machine's programs, run as root, would not take as their
// machine (a folder on the way open to another account's changes).
//
// Two steps of run.sh, as root, before and after a run:
//   --make-machine-folder <folder> [--fresh]  proves or makes the folder
//     root's alone (machine_folder.h) and prints it; status 3 when a
//     folder on the way is open to another account, nothing written.
//   --end-account <folder>  ends every process left of the folder's
//     desktop account, unless another run holds its id now.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_window.h"
#include "application_options.h"
#include "console.h"
#include "desktop_account.h"
#include "machine_folder.h"
#include "diagnostic_hooks.h"
#include "appupdate/startedexecutable.h"
#include "cataloghost/cataloghost.h"
#include "installmachine/installed_program.h"
#include "installmachine/machine.h"
#include "platform/files.h"
#include "platform/knownfolders.h"
#include "platform/machinestate.h"
#include "platform/removetree.h"
#include "platform/testing/wholefile.h"
#include "programmsi/installed_program.h"
#include "programmsi/programmsi.h"
#include "programmsi/window_channel.h"
#include "startup.h"
#include "testmachinebuild/testmachine_settings.h"
#include "webshell/shell.h"
#include "webshell/window.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quorvantide-window-testbed --machine <folder> [--console [--catalog <file>] [--account]]\n"
    "                                  [--elements <file>]\n"
    "                                  [--select <selector>]...\n";

// The window the run shows when it is the installed program's, run as
// the desktop account; set before any thread that ends the run starts.
std::atomic<bool> windowIsTheAccounts{false};
std::atomic<windowtestbed::AccountWindow*> accountWindow{nullptr};

// Destroys the window, once it exists; the window's end ends the run.
void CloseWindowWhenOpen() {
  while (windowIsTheAccounts.load()) {
    if (auto* window = accountWindow.load()) {
      window->End();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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
errors::Result<void> InstallTheProgram(const installmachine::MachineRun& run) {
  const auto program = TRY(installmachine::InstallProgram(run.machine(), QV_PROGRAM_PATH, QV_APP_MODES_PATH));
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
// the file holds: the program channel's keys, the executable the user
// started and the prompt's stand-in, which the file does not name, stay.
errors::Result<void> TakeSettingsFromTheFile(const std::filesystem::path& file,
                                             quorvantide::ConstructionOptions& construction) {
  TRY(testmachinebuild::WriteTestMachineSettings(file, construction));
  quorvantide::ConstructionOptions fromFile;
  fromFile.selfUpdate = construction.selfUpdate;
  if (construction.selfUpdateReleases) {
    fromFile.selfUpdateReleases = quorvantide::ConstructionOptions::SelfUpdateReleases{
        .baseURL = "", .keys = construction.selfUpdateReleases->keys, .extraCAPEM = "",
        .startedExecutable = construction.selfUpdateReleases->startedExecutable,
        .elevationPrompt = construction.selfUpdateReleases->elevationPrompt};
  }
  TRY(testmachinebuild::ReadTestMachineSettings(file, fromFile));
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

// The console's FIFO, where the editor's stand-in says that it started
// (any program of the machine's account may write it, no other); its lines
// go to the console.
errors::Result<std::filesystem::path> OpenConsoleFifo(const std::filesystem::path& folder, uid_t owner, gid_t group) {
  const auto fifo = folder / "console.fifo";
  std::error_code ignored;
  std::filesystem::remove(fifo, ignored);
  if (::mkfifo(fifo.c_str(), 0600) != 0 || ::chown(fifo.c_str(), owner, group) != 0) {
    return errors::Errorf("testbed: console FIFO %s: %s", fifo.string(), std::strerror(errno));
  }
  // Held open for writing too, so that a writer's end is no end of file.
  const int in = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (in < 0) return errors::Errorf("testbed: console FIFO %s: %s", fifo.string(), std::strerror(errno));
  std::thread([in] {
    std::string pending;
    char buffer[512];
    for (;;) {
      const auto got = ::read(in, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(got));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::cout << pending.substr(0, end) << std::endl;
        pending.erase(0, end + 1);
      }
    }
  }).detach();
  return fifo;
}

// The build's programs that the account runs or has elevated (the system
// folder's stand-ins, the prompt's client), copied into the machine's
// folder: the build may lie where the account cannot reach it, or where
// another than root could change what runs as root (a clone in a home).
struct BuildCopies {
  std::filesystem::path system;
  std::filesystem::path prompt;
};

errors::Result<BuildCopies> CopyBuildPrograms(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path programs = folder / "programs";
  BuildCopies copies{.system = programs / "system", .prompt = programs / "quorvantide-testmachine-prompt"};
  std::error_code ec;
  fs::remove_all(programs, ec);
  if (!ec) fs::create_directories(programs, ec);
  if (!ec) fs::copy(QV_SYSTEM_DIR, copies.system, fs::copy_options::recursive, ec);
  if (!ec) fs::copy_file(QV_PROMPT_CLIENT, copies.prompt, ec);
  if (ec) return errors::Errorf("testbed: cannot copy the build's programs to %s: %s", programs.string(), ec.message());
  return copies;
}

// Whether the programs of the machine, which run as root, take the folder
// as their machine: only where root alone can change the folders on the
// way, as they name their root to each other.
errors::Result<void> CheckMachineFolder(const std::filesystem::path& folder) {
  const std::filesystem::path root = folder / "machine";
  ::setenv("QUORVANTIDE_MACHINE_ROOT", root.c_str(), 1);
  if (platform::MachineRoot() != root) {
    return errors::Errorf("testbed: %s lies where another account than root could change a folder on the way; a "
                          "program run as root would not take it as its machine: give a folder below one that only "
                          "root can change",
                          folder.string());
  }
  return errors::Ok();
}

// The folder of the machine's pipes, made anew for the Zevko service's
// account: as a Windows pipe is made first by its service, only root and
// that account can make a name there, so no other account can take the
// service's pipe name first. Whatever an earlier run's folder held (it may
// have been open to every account) goes with it.
errors::Result<void> KeepThePipesForTheService(uid_t owner, gid_t group) {
  const auto pipes = TRY(platform::MachineStateFolder("pipes"));
  auto parent = TRY(platform::ResolveTrustedFolder(pipes.parent_path(), {}, 0755));
  const std::string name = pipes.filename().string();
  TRY(platform::RemoveTreeAt(parent.fd.get(), name, pipes.string()));
  if (::mkdirat(parent.fd.get(), name.c_str(), 0700) != 0) {
    return errors::Errorf("testbed: test machine: %s: %s", pipes.string(), std::strerror(errno));
  }
  auto folder = TRY(platform::OpenAt(parent.fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (::fchown(folder.get(), owner, group) != 0 || ::fchmod(folder.get(), 0755) != 0) {
    return errors::Errorf("testbed: test machine: %s: %s", pipes.string(), std::strerror(errno));
  }
  return errors::Ok();
}

// Why the machine's window cannot be the account's, or empty.
std::string WhyNotTheAccount(const windowtestbed::DesktopAccount& account, const std::filesystem::path& folder) {
  if (!windowtestbed::CanReach(account, {folder / "programs/quorvantide-testmachine-prompt",
                                        folder / "programs/system/msiexec.exe"})) {
    return "an ordinary account cannot reach " + folder.string();
  }
  return {};
}

// A file the test names, kept by the account's window in its home: a link
// from the name to it.
std::filesystem::path KeptInTheHome(const std::string& wanted, const windowtestbed::DesktopAccount& account,
                                    const char* name) {
  if (wanted.empty()) return {};
  const auto kept = account.home / name;
  std::error_code ignored;
  std::filesystem::remove(wanted, ignored);
  std::filesystem::remove(kept, ignored);
  std::filesystem::create_symlink(kept, wanted, ignored);
  return kept;
}

// run.sh's steps around the run (see the top of the file); -1 for none.
int RunStep(int argc, char** argv) {
  const std::string_view step = argc > 2 ? argv[1] : "";
  const bool fresh = argc == 4 && std::string_view(argv[3]) == "--fresh";
  if (step == "--make-machine-folder" && (argc == 3 || fresh)) {
    auto made = windowtestbed::MakeMachineFolder(argv[2], fresh);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().Message().c_str());
      if (errors::Is(made.error(), windowtestbed::ErrMachineInUse)) return 4;
      return errors::Is(made.error(), platform::ErrUnsafeFolder) ? 3 : 1;
    }
    std::cout << made->string() << std::endl;
    return 0;
  }
  if (step == "--end-account" && argc == 3) {
    windowtestbed::EndLeftAccount(std::filesystem::path(argv[2]) / "home/account");
    return 0;
  }
  return -1;
}

// What the command line asks of the run.
struct Options {
  std::string machineFolder;
  std::string elements;
  std::vector<std::string> selectors;
  bool console = false;
  bool asAccount = false;
  std::string catalogFile;
  // The process whose end ends the run (run.sh), 0 for none.
  pid_t leader = 0;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--machine" && i + 1 < argc) {
      options.machineFolder = argv[++i];
    } else if (arg == "--console") {
      options.console = true;
    } else if (arg == "--account") {
      options.asAccount = true;
    } else if (arg == "--catalog" && i + 1 < argc) {
      options.catalogFile = argv[++i];
    } else if (arg == "--elements" && i + 1 < argc) {
      options.elements = argv[++i];
    } else if (arg == "--select" && i + 1 < argc) {
      options.selectors.emplace_back(argv[++i]);
    } else if (arg == "--leader" && i + 1 < argc) {
      options.leader = static_cast<pid_t>(std::atoi(argv[++i]));
      if (options.leader <= 0) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (options.machineFolder.empty() || (options.asAccount && !options.console)) return std::nullopt;
  return options;
}

// What each step of the run sets up and the later ones use.
struct TestbedRun {
  Options options;
  // The run's hold on its machine folder, until the process ends.
  platform::UniqueFd machineHold;
  // The desktop account the window runs as (--account), while it can.
  std::optional<windowtestbed::DesktopAccount> account;
  std::filesystem::path systemFolder = QV_SYSTEM_DIR;
  std::filesystem::path promptClient;
  std::unique_ptr<installmachine::MachineRun> machine;
  quorvantide::ConstructionOptions construction;
  // The console run's program installed from its signed package, its
  // catalog host and the settings file its window reads.
  std::unique_ptr<programmsi::InstalledProgram> program;
  std::unique_ptr<cataloghost::Host> catalogHost;
  std::filesystem::path settingsFile;
  webshell::ApplicationOptions app;
  webshell::RunHooks hooks;
  std::unique_ptr<windowtestbed::AccountWindow> window;
};

errors::Error OfTheMachine(const errors::Error& error) {
  return errors::Errorf("testbed: test machine: %w", error);
}

// The account exists in this process's namespace, made before any thread.
errors::Result<void> MakeTheAccount(TestbedRun& run) {
  auto entered = windowtestbed::EnterOwnMountNamespace();
  auto made = entered ? windowtestbed::MakeDesktopAccount(std::filesystem::absolute(run.options.machineFolder) /
                                                         "home/account")
                      : errors::Result<windowtestbed::DesktopAccount>(std::unexpected(entered.error()));
  if (!made) return std::unexpected(OfTheMachine(made.error()));
  run.account = std::move(*made);
  windowIsTheAccounts.store(true);
  return errors::Ok();
}

// The machine's servers and node, with the build's program installed on
// it; for the account, from copies of the build's programs it can reach.
errors::Result<void> StartTheMachine(TestbedRun& run) {
  const std::string& machineFolder = run.options.machineFolder;
  installmachine::Releases::Options releases;
  if (run.options.console) {
    // Saxel's backups lie in the machine's home, apart from the data a
    // removal may take.
    const auto backups = std::filesystem::absolute(machineFolder) / "home/backups/Saxel";
    std::error_code ignored;
    std::filesystem::create_directories(backups, ignored);
    releases = {.keep = true, .editorProgram = QV_ZEVKO_EDITOR_PATH, .saxelStorage = backups, .serviceAccount = {}};
    if (run.account) releases.serviceAccount = ".\\" + run.account->name;
  }
  if (run.account) {
    auto copies = CopyBuildPrograms(std::filesystem::absolute(machineFolder));
    if (!copies) return std::unexpected(OfTheMachine(copies.error()));
    run.systemFolder = copies->system;
    run.promptClient = copies->prompt;
    if (const auto why = WhyNotTheAccount(*run.account, std::filesystem::absolute(machineFolder)); !why.empty()) {
      std::cout << "run: the window runs as root in the console's own process, and the program's own update\n"
                   "run: goes to a stand-in updater: " << why << std::endl;
      run.account.reset();
      windowIsTheAccounts.store(false);
      releases.serviceAccount.clear();
      run.systemFolder = QV_SYSTEM_DIR;
    }
  }
  auto started = installmachine::MachineRun::Start(machineFolder, run.systemFolder, QV_ZEVKONODE_PATH, releases);
  if (!started) return std::unexpected(OfTheMachine(started.error()));
  run.machine = std::move(*started);
  TRY(KeepThePipesForTheService(run.account ? run.account->uid : ::geteuid(),
                                 run.account ? run.account->gid : ::getegid()));
  if (auto installed = InstallTheProgram(*run.machine); !installed) {
    return std::unexpected(OfTheMachine(installed.error()));
  }
  run.construction.zevkoReleases = run.machine->releases().settings();
  run.construction.appEntryPointTrust = run.machine->appTrust();
  return errors::Ok();
}

// The console run's program, installed from its signed package, with the
// catalog, the editor's console FIFO and the settings file its window
// takes.
errors::Result<void> InstallTheConsolesProgram(TestbedRun& run) {
  const std::string& machineFolder = run.options.machineFolder;
  // The channel offers the test machine's build of each version, which
  // that build's updater installs.
  programmsi::ProgramFiles testMachineBuild = programmsi::BuiltProgramFiles();
  testMachineBuild.updater = QV_TESTMACHINE_UPDATER;
  testMachineBuild.appModes = QV_APP_MODES_PATH;
  testMachineBuild.windowModule = QV_TESTMACHINE_MODULE;
  auto installed = programmsi::InstallForTheWindow(std::filesystem::path(machineFolder) / "program", run.construction,
                                                   testMachineBuild, run.account.has_value());
  if (!installed) return std::unexpected(OfTheMachine(installed.error()));
  run.program = std::move(*installed);
  if (!run.options.catalogFile.empty()) {
    auto hosted = HostTheCatalog(run.options.catalogFile, machineFolder, run.construction);
    if (!hosted) return std::unexpected(OfTheMachine(hosted.error()));
    run.catalogHost = std::move(*hosted);
  }
  // A Zevko installed on an earlier run starts with the machine, as its
  // service would with Windows.
  std::error_code ignored;
  if (std::filesystem::exists(run.machine->machine().ZevkoFolder() / "zevko-node.exe", ignored)) {
    std::cout << "run: " << run.machine->Answer("start-node") << std::endl;
  }
  // The editor's stand-in says in the console that it started.
  auto fifo = OpenConsoleFifo(std::filesystem::absolute(machineFolder), run.account ? run.account->uid : ::getuid(),
                              run.account ? run.account->gid : ::getgid());
  if (!fifo) return std::unexpected(OfTheMachine(fifo.error()));
  ::setenv("QUORVANTIDE_TESTMACHINE_CONSOLE", fifo->c_str(), 1);
  if (run.account) {
    const char* store = std::getenv("SSL_CERT_FILE");
    auto bound = store ? windowtestbed::PutTrustStore(store)
                       : errors::Result<void>(errors::Errorf("testbed: the machine has no trust store"));
    if (!bound) return std::unexpected(OfTheMachine(bound.error()));
  }
  // The window takes the machine's settings from the file the machine
  // writes for the program installed on it, so that the file is proven
  // to carry all a window of the machine needs.
  // The file is written through the machine's folder as the kernel
  // resolves it (the file layer follows no link on the way).
  std::error_code unresolved;
  const auto folder = std::filesystem::canonical(machineFolder, unresolved);
  const auto file = (unresolved ? std::filesystem::absolute(machineFolder) : folder) / kSettingsFile;
  if (auto settings = TakeSettingsFromTheFile(file, run.construction); !settings) {
    return std::unexpected(OfTheMachine(settings.error()));
  }
  run.settingsFile = file;
  return errors::Ok();
}

// Step one: the machine, and for --account the account its window runs
// as.
errors::Result<void> SetUpTheMachine(TestbedRun& run) {
  if (run.options.console) {
    TRY(CheckMachineFolder(std::filesystem::absolute(run.options.machineFolder)));
    run.machineHold = TRY(windowtestbed::HoldMachineFolder(run.options.machineFolder));
  }
  if (run.options.asAccount) TRY(MakeTheAccount(run));
  if (run.options.console) EndOnSignals();
  TRY(StartTheMachine(run));
  if (run.options.console) TRY(InstallTheConsolesProgram(run));
  return errors::Ok();
}

// Step two: the window's options and, for the account, its window, started
// detached as the account. The testbed's own window opens in step four.
errors::Result<void> StartTheWindow(TestbedRun& run) {
  run.app = quorvantide::applicationOptions(run.construction);
  run.hooks = quorvantide::diagnosticHooks(gui::kAppUserModelID);
  run.hooks.element_rects = run.options.elements;
  run.hooks.element_selectors = run.options.selectors;
  // A picture at most half a second old, for a test that saves one after
  // the page changed.
  run.hooks.picture_interval = std::chrono::milliseconds(500);
  if (!run.account) return errors::Ok();

  const auto& account = *run.account;
  // Readable by the account's window, which the file's settings are for
  // (certificates, public keys and addresses, no secret).
  ::chmod(run.settingsFile.c_str(), 0644);
  const auto folder = std::filesystem::absolute(run.options.machineFolder);
  const char* picture = std::getenv("QUORVANTIDE_WINDOW_PICTURE");
  // The machine's processes of the installed program and its window
  // program, as /proc names them.
  std::error_code unresolved;
  const auto installed = std::filesystem::weakly_canonical(run.program->executable(), unresolved);
  const std::vector<std::filesystem::path> windowPrograms{
      installed, installed.parent_path().parent_path() / "libexec/quorvantide-window"};
  auto windows = [machine = run.machine.get(), windowPrograms] {
    std::vector<pid_t> found;
    for (const auto& running : machine->RunningInstalledPrograms()) {
      if (std::find(windowPrograms.begin(), windowPrograms.end(), running.program) != windowPrograms.end()) {
        found.push_back(running.pid);
      }
    }
    return found;
  };
  const auto machineRoot = TRY(platform::MachineRoot());
  auto started = windowtestbed::AccountWindow::Start(
      {.account = account, .machineRoot = machineRoot, .folder = folder,
       .program = run.program->executable(), .windows = windows,
       .prompt = run.promptClient, .promptFolder = folder / "program", .settings = run.settingsFile,
       .console = std::getenv("QUORVANTIDE_TESTMACHINE_CONSOLE"),
       .display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "",
       .xauthority = std::getenv("XAUTHORITY") ? std::getenv("XAUTHORITY") : "",
       .picture = KeptInTheHome(picture ? picture : "", account, "window.png"),
       .elements = KeptInTheHome(run.options.elements, account, "elements.json"),
       .selectors = run.options.selectors});
  if (!started) return std::unexpected(OfTheMachine(started.error()));
  run.window = std::move(*started);
  accountWindow.store(run.window.get());
  std::cout << "run: the window is Quorvantide " << run.program->installedVersion() << " installed on the machine, run as\n"
            << "run: its desktop account " << account.name << " (home " << account.home.string() << ")\n"
            << "run: the window's own log goes to " << (account.home / "window.log").string() << std::endl;
  return errors::Ok();
}

// Step three: standard input's lines, the console's (--console) or the
// machine's commands, answered on a thread of their own; its end closes the
// window.
void ServeTheConsole(TestbedRun& run) {
  if (run.options.console) {
    std::thread([machine = run.machine.get(), program = run.program.get()] {
      windowtestbed::Console commands(*machine, program,
                                     [](const std::string& said) { std::cout << said << std::flush; });
      std::cout << "run: ready; type help for the commands" << std::endl;
      std::string line;
      while (std::getline(std::cin, line)) std::cout << commands.Answer(line) << std::flush;
      CloseWindowWhenOpen();
    }).detach();
  } else {
    std::thread([machine = run.machine.get()] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (!line.empty()) std::cout << "testbed: " << machine->Answer(line) << std::endl;
      }
      CloseWindowWhenOpen();
    }).detach();
  }
}

// The window until it closed: the account's, or the testbed's own, shown
// here on the main thread. False when the testbed's own failed.
bool UntilTheWindowClosed(TestbedRun& run) {
  if (run.window) {
    run.window->WaitUntilClosed();
    // Ctrl-C's thread may be ending it too; it lives until the process
    // ends, at once, as below.
    run.window->End();
    return true;
  }
  const std::string updaterRunsBefore = run.program ? run.program->Answer("updater-runs").value_or("") : "";
  auto ran = webshell::Run(run.app, quorvantide::mainWindowOptions(), run.hooks);
  // On this machine the program's updater only records the hand-over; the
  // program has closed its window for it.
  if (run.program && run.program->Answer("updater-runs").value_or("") != updaterRunsBefore) {
    std::cout << "run: the program handed its update to the updater and closed; on the test machine the updater\n"
                 "run: only records that ("
              << (std::filesystem::path(run.options.machineFolder) / "program/updater-runs").string()
              << ") and installs nothing" << std::endl;
  }
  if (!ran) std::fprintf(stderr, "testbed: %s\n", ran.error().Message().c_str());
  return ran.has_value();
}

// Step four, the end of the run: no node or program of the machine
// outlives the window. As the program does, the process ends at once:
// calls still running on their own tasks are cut off, and no destructor
// runs under them.
[[noreturn]] void EndTheRun(TestbedRun& run, bool windowRan) {
  installmachine::StopZevkoService();
  run.machine->EndInstalledPrograms();
  // Nothing of the account outlives the run, whoever ended it.
  if (run.account) windowtestbed::EndEveryProcessOf(*run.account);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(windowRan ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = RunStep(argc, argv); status >= 0) return status;
  auto options = ParseOptions(argc, argv);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  TestbedRun run;
  run.options = std::move(*options);
  if (run.options.leader != 0) {
    // The leader's end, by whatever signal, ends the run as Ctrl-C does
    // (SIGTERM); a leader gone already ends it now.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != run.options.leader) {
      std::fprintf(stderr, "testbed: the run's leader (process %d) has ended\n", static_cast<int>(run.options.leader));
      return 1;
    }
  }
  auto ready = SetUpTheMachine(run);
  if (ready) ready = StartTheWindow(run);
  if (!ready) {
    std::fprintf(stderr, "%s\n", ready.error().Message().c_str());
    return 1;
  }
  ServeTheConsole(run);
  EndTheRun(run, UntilTheWindowClosed(run));
}
