#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string_view>
#include <utility>

#include "msiexecstandin/chain.h"
#include "msiexecstandin/change.h"
#include "msiexecstandin/layout.h"
#include "msiexecstandin/msiexecstandin.h"
#include "msiexecstandin/road.h"
#include "msiexecstandin/standin_run.h"
#include "platform/files.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/servicemanager.h"
#include "platform/services.h"
#include "platform/syserror.h"

namespace msiexecstandin {

namespace {

namespace fs = std::filesystem;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Windows Installer takes its switches with "/" or "-", in any letter case.
bool isSwitch(std::string_view arg, std::string_view name) {
  return arg.size() == name.size() + 1 && (arg[0] == '/' || arg[0] == '-') && lower(arg.substr(1)) == name;
}

struct Command {
  enum class Kind { kInstall, kUninstall } kind;
  std::string target;
  // "/L*v <path>": where the run's report lines go as well.
  std::string log;
};

std::optional<Command> parse(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  Command command;
  if (isSwitch(args[0], "i"))
    command.kind = Command::Kind::kInstall;
  else if (isSwitch(args[0], "x"))
    command.kind = Command::Kind::kUninstall;
  else
    return std::nullopt;
  command.target = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (isSwitch(args[i], "l*v")) {
      if (++i == args.size()) return std::nullopt;
      command.log = args[i];
      continue;
    }
    // The restart options change nothing here: this installer never
    // restarts; nor does "/qn": it never shows a dialog.
    if (!isSwitch(args[i], "norestart") && !isSwitch(args[i], "qn") && lower(args[i]) != "reboot=reallysuppress") {
      return std::nullopt;
    }
  }
  return command;
}

// A service's arguments as the service manager splits a command line:
// white space separates, double quotes group ("a \"b c\"" is a, b c).
std::vector<std::string> splitArguments(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) args.push_back(std::move(current));
      current.clear();
      any = false;
    } else {
      current.push_back(c);
      any = true;
    }
  }
  if (any) args.push_back(std::move(current));
  return args;
}

errors::Result<std::string> requiredProperty(const Platform& platform, const fs::path& package, std::string_view name) {
  auto value = TRY(platform.property(package, name));
  if (!value || value->empty()) return errors::Errorf("package has no %s", std::string(name));
  return *value;
}

errors::Result<std::vector<platform::ServiceRecord>> servicesOf(const std::vector<platform::InstalledProduct>& products) {
  std::vector<std::string> files;
  for (const auto& p : products) files.insert(files.end(), p.files.begin(), p.files.end());
  return detail::ServicesOf(files);
}

// The staging folder of this run, in Program Files, removed again unless
// a change takes it over.
class Staging {
 public:
  // Made on the held Program Files, which must be a folder that only root
  // may add names to.
  static errors::Result<Staging> Make(const fs::path& programFiles) {
    const std::string name = std::string(detail::kStagingPrefix) + std::to_string(::getpid());
    fs::path path = programFiles / name;
    const detail::Road road = TRY(detail::Road::Open(programFiles));
    if (road.fd() < 0) return platform::MakeSysError("mkdir", path.native(), ENOENT);
    if (::mkdirat(road.fd(), name.c_str(), 0700) != 0) return platform::MakeSysError("mkdir", path.native(), errno);
    return Staging(path);
  }
  Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::string Release() { return std::exchange(path_, {}).native(); }

 private:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The files extracted below staging, as they will lie in Program Files,
// made readable by every account (executables runnable) and checked to be
// plain files and folders.
// Windows runs a file by its extension; a program of this machine without
// one (the window program) is known by its ELF header.
bool runnable(const fs::path& file) {
  if (file.extension() == ".exe") return true;
  char magic[4] = {};
  std::ifstream in(file, std::ios::binary);
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "\x7f" "ELF";
}

errors::Result<std::vector<std::string>> stagedFiles(const fs::path& staging, const fs::path& programFiles) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::directory) {
      ::chmod(it->path().c_str(), 0755);
    } else if (type == fs::file_type::regular) {
      ::chmod(it->path().c_str(), runnable(it->path()) ? 0755 : 0644);
      files.push_back((programFiles / it->path().lexically_relative(staging)).native());
    } else {
      return errors::Errorf("package laid down something other than a file: %s", it->path().native());
    }
  }
  if (ec) return errors::Errorf("list extracted files: %s", ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

// The declared services as the service manager will have them, their
// programs among the installed files.
errors::Result<std::vector<platform::ServiceRecord>> declaredServices(
    const std::vector<msipackage::ServiceInstall>& services, const std::vector<std::string>& files) {
  std::vector<platform::ServiceRecord> records;
  for (const auto& service : services) {
    auto program = std::find_if(files.begin(), files.end(),
                                [&](const std::string& f) { return fs::path(f).filename() == service.keyFileName; });
    if (program == files.end()) return errors::Errorf("service %s has no installed program", service.name);
    records.push_back({service.name, service.startName, platform::kServiceStopped, 0, *program,
                       splitArguments(service.arguments)});
  }
  return records;
}

// The change runs where the caller's end cannot cut it short.
int runChange(detail::Change change, const Platform& platform, const detail::StepHook& reached,
              std::string_view what) {
  auto make = [&]() -> int {
    if (auto made = detail::MakeChange(std::move(change), platform, reached); !made) {
      platform.report("msiexec: " + std::string(what) + ": " + made.error().Message());
      return kInstallFailure;
    }
    return kSuccess;
  };
  return platform.detach ? platform.detach(make) : make();
}

int install(const fs::path& package, const Platform& platform, const detail::StepHook& reached) {
  auto fail = [&](const errors::Error& error) {
    platform.report("msiexec: install " + package.native() + ": " + error.Message());
    return kInstallFailure;
  };
  auto prepared = [&]() -> errors::Result<detail::Change> {
    platform::InstalledProduct product;
    product.productCode = platform::CanonicalProductCode(TRY(requiredProperty(platform, package, "ProductCode")));
    if (!platform::IsProductCode(product.productCode)) return errors::New("package has a malformed ProductCode");
    product.upgradeCode = platform::CanonicalProductCode(TRY(platform.property(package, "UpgradeCode")).value_or(""));
    product.productName = TRY(requiredProperty(platform, package, "ProductName"));
    product.manufacturer = TRY(platform.property(package, "Manufacturer")).value_or("");
    product.version = TRY(requiredProperty(platform, package, "ProductVersion"));
    std::vector<msipackage::ServiceInstall> services;
    if (platform.services) services = TRY(platform.services(package));

    fs::path programFiles = TRY(platform::GetKnownFolder(platform::KnownFolder::kProgramFiles));
    // Program Files may lie behind a link (a machine root kept elsewhere):
    // the folders above the product follow the platform's rule for them.
    // The product is recorded under the folder as it is named.
    TRY(platform::ResolveTrustedFolder(programFiles, {}, 0755));
    auto staging = TRY(Staging::Make(programFiles));
    TRY(platform.extract(package, staging.path()));
    product.files = TRY(stagedFiles(staging.path(), programFiles));
    product.installLocation =
        detail::InstallLocation(product.files, programFiles, product.manufacturer, product.productName);

    detail::Change change;
    change.programFiles = programFiles.native();
    change.product = product;
    change.services = TRY(declaredServices(services, product.files));
    // The files move into place as trees, one for each of the product's
    // own folders; another product's folder beside them stays.
    for (const auto& folder : detail::OwnFolders(product.files, programFiles)) {
      if (!detail::IsBelow(folder, programFiles)) {
        return errors::New("package lays files directly into Program Files");
      }
      TRY(detail::CheckInstallChain(programFiles, folder));
      detail::Switch one{folder, (staging.path() / fs::path(folder).lexically_relative(programFiles)).native(), {}};
      one.treeId = TRY(platform::StatAt(AT_FDCWD, one.tree)).id;
      change.switches.push_back(std::move(one));
    }
    // A major upgrade: the products of the same upgrade code go, and so
    // does an earlier installation of this very product.
    if (!product.upgradeCode.empty()) change.replaced = TRY(platform::RelatedInstalledProducts(product.upgradeCode));
    auto same = TRY(platform::FindInstalledProduct(product.productCode));
    if (same && std::none_of(change.replaced.begin(), change.replaced.end(),
                             [&](const auto& p) { return p.productCode == same->productCode; })) {
      change.replaced.push_back(*same);
    }
    change.previous = TRY(servicesOf(change.replaced));
    change.staging = staging.Release();
    return change;
  }();
  if (!prepared) return fail(prepared.error());
  return runChange(std::move(*prepared), platform, reached, "install " + package.native());
}

int uninstall(const std::string& productCode, const Platform& platform, const detail::StepHook& reached) {
  auto found = platform::FindInstalledProduct(productCode);
  if (found && !*found) return kUnknownProduct;
  auto prepared = [&]() -> errors::Result<detail::Change> {
    const auto product = *TRY(std::move(found));
    fs::path programFiles = TRY(platform::GetKnownFolder(platform::KnownFolder::kProgramFiles));
    detail::Change change;
    change.programFiles = programFiles.native();
    change.replaced = {product};
    change.previous = TRY(detail::ServicesOf(product.files));
    TRY(detail::CheckInstallChain(programFiles, detail::CommonFolder(product.files)));
    // The recorded files wait in the staging folder until the change
    // stands (change.cpp); the install folder itself stays.
    change.staging = TRY(Staging::Make(programFiles)).Release();
    return change;
  }();
  if (!prepared) {
    platform.report("msiexec: " + prepared.error().Message());
    return kInstallFailure;
  }
  return runChange(std::move(*prepared), platform, reached, "remove " + productCode);
}

// The log the command names, opened for appending without waiting on what
// is there: a file made new, or one that is already a regular file of the
// installer's own account. A FIFO would hang the installation and another
// account's file would get its lines: either is refused, as a link is.
errors::Result<platform::UniqueFd> openLog(const std::string& log) {
  const fs::path path(log);
  const std::string name = path.filename().native();
  const std::string above = path.has_parent_path() ? path.parent_path().native() : std::string(".");
  platform::UniqueFd folder(::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return platform::MakeSysError("open", above, errno);
  if (name.empty() || name == "." || name == "..") return platform::MakeSysError("open", log, EISDIR);
  auto made = platform::CreateExclusiveAt(folder.get(), name, 0600);
  if (made || !errors::Is(made.error(), platform::ErrExist)) return made;
  auto there = TRY(platform::OpenAt(folder.get(), name, O_PATH));
  const auto info = TRY(platform::Stat(there.get()));
  if (!info.IsRegular() || info.uid != platform::CurrentOwner()) {
    return errors::Errorf("the log %s is not a regular file of the installer's own; nothing is written to it", log);
  }
  return platform::Reopen(there.get(), O_WRONLY | O_APPEND);
}

// One line appended to the log; a line that cannot be written is lost, as
// the installation does not depend on the log.
void appendToLog(int log, std::string_view line) {
  std::string text(line);
  if (!text.ends_with('\n')) text.push_back('\n');
  (void)platform::WriteAll(log, text);
}

int runElevatedCommand(const Command& command, const Platform& platform, const detail::StepHook& reached) {
  auto busy = platform::TryHoldInstallerBusy();
  if (!busy) {
    if (errors::Is(busy.error(), platform::ErrInstallerBusy)) return kAnotherInstallRuns;
    platform.report("msiexec: " + busy.error().Message());
    return kInstallFailure;
  }
  // A change that a killed installation left half done is finished or
  // undone before anything else.
  if (auto recovered = detail::RecoverChange(platform); !recovered) {
    platform.report("msiexec: the change a stopped installation left: " + recovered.error().Message());
    return kInstallFailure;
  }
  // A damaged record stops no other product's change; it is named.
  if (auto records = platform::ReadProductRecords()) {
    for (const auto& damaged : records->damaged) {
      platform.report("msiexec: the record of " + damaged.productCode + " is damaged and passed over: " +
                      damaged.why.Message());
    }
  }
  if (command.kind == Command::Kind::kUninstall) return uninstall(command.target, platform, reached);
  return install(command.target, platform, reached);
}

}  // namespace

int Run(const std::vector<std::string>& args, const Platform& platform) { return detail::RunWith(args, platform, {}); }

namespace detail {

int RunWith(const std::vector<std::string>& args, const Platform& platform, const StepHook& reached) {
  auto command = parse(args);
  if (!command) {
    platform.report(
        "msiexec: usage: msiexec /i <package> | /x <product code> [/qn] [/norestart] [REBOOT=ReallySuppress] "
        "[/L*v <log>]");
    return kInvalidCommandLine;
  }
  if (!platform.elevated()) return platform.runElevated(args);
  if (command->log.empty()) return runElevatedCommand(*command, platform, reached);

  // The verbose log: every report line of the run and its exit code. A log
  // that cannot be opened gets nothing, and says why.
  auto log = openLog(command->log);
  if (!log) {
    platform.report("msiexec: " + log.error().Message());
    return runElevatedCommand(*command, platform, reached);
  }
  Platform logged = platform;
  logged.report = [&](std::string_view line) {
    platform.report(line);
    appendToLog(log->get(), line);
  };
  appendToLog(log->get(), "msiexec: " + std::string(args[0]) + " " + command->target);
  int code = runElevatedCommand(*command, logged, reached);
  appendToLog(log->get(), "msiexec: exit code " + std::to_string(code));
  return code;
}

}  // namespace detail

}  // namespace msiexecstandin
