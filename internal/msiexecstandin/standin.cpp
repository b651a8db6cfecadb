#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "msiexecstandin/msiexecstandin.h"
#include "platform/files.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/servicemanager.h"
#include "platform/services.h"
#include "platform/syserror.h"

namespace msiexecstandin {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".msiexec-staging-";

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
    // The restart options change nothing here: this installer never restarts.
    if (!isSwitch(args[i], "norestart") && lower(args[i]) != "reboot=reallysuppress") return std::nullopt;
  }
  return command;
}

// Removes the files and then every folder left empty between them and
// Program Files.
void removeFiles(const std::vector<std::string>& files, const fs::path& programFiles) {
  std::set<fs::path> folders;
  for (const auto& file : files) {
    fs::path path(file);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) continue;
    for (fs::path f = path.parent_path(); f != programFiles && f.native().starts_with(programFiles.native() + "/");
         f = f.parent_path()) {
      folders.insert(f);
    }
  }
  // Deepest first, so that a parent is empty by the time it is tried.
  std::vector<fs::path> ordered(folders.begin(), folders.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& folder : ordered) (void)::rmdir(folder.c_str());
}

// The deepest folder that holds every file.
std::string commonFolder(const std::vector<std::string>& files) {
  if (files.empty()) return {};
  fs::path common = fs::path(files.front()).parent_path();
  for (const auto& file : files) {
    fs::path folder = fs::path(file).parent_path();
    while (!common.empty() &&
           !(folder.native() == common.native() || folder.native().starts_with(common.native() + "/"))) {
      common = common.parent_path();
    }
  }
  return common.native();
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

// Stops and unregisters every service whose program is one of files.
errors::Result<void> removeServicesOf(const std::vector<std::string>& files) {
  for (const auto& service : TRY(platform::RegisteredServices())) {
    if (service.binary_path.empty() ||
        std::find(files.begin(), files.end(), service.binary_path) == files.end()) {
      continue;
    }
    TRY(platform::StopService(service.name));
    TRY(platform::DeleteService(service.name));
  }
  return errors::Ok();
}

// Registers and starts the declared services, their programs among the
// installed files.
errors::Result<void> startServices(const std::vector<msipackage::ServiceInstall>& services,
                                   const std::vector<std::string>& files) {
  for (const auto& service : services) {
    auto program = std::find_if(files.begin(), files.end(),
                                [&](const std::string& f) { return fs::path(f).filename() == service.keyFileName; });
    if (program == files.end()) return errors::Errorf("service %s has no installed program", service.name);
    TRY(platform::RegisterService({service.name, service.startName, platform::kServiceStopped, 0, *program,
                                   splitArguments(service.arguments)}));
    TRY(platform::StartService(service.name));
  }
  return errors::Ok();
}

errors::Result<std::string> requiredProperty(const Platform& platform, const fs::path& package, std::string_view name) {
  auto value = TRY(platform.property(package, name));
  if (!value || value->empty()) return errors::Errorf("package has no %s", std::string(name));
  return *value;
}

// Moves the extracted files from staging into Program Files, folders made
// as needed; gives the installed paths. Executables (".exe") may be run.
errors::Result<std::vector<std::string>> placeFiles(const fs::path& staging, const fs::path& programFiles) {
  std::vector<std::string> placed;
  std::error_code ec;
  std::vector<fs::path> sources;
  for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) return errors::Errorf("package laid down a link: %s", it->path().native());
    if (it->is_regular_file()) sources.push_back(it->path());
  }
  if (ec) return errors::Errorf("list extracted files: %s", ec.message());
  std::sort(sources.begin(), sources.end());
  for (const auto& source : sources) {
    fs::path target = programFiles / fs::relative(source, staging);
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      removeFiles(placed, programFiles);
      return errors::Errorf("create %s: %s", target.parent_path().native(), ec.message());
    }
    ::chmod(source.c_str(), target.extension() == ".exe" ? 0755 : 0644);
    fs::rename(source, target, ec);
    if (ec) {
      removeFiles(placed, programFiles);
      return errors::Errorf("install %s: %s", target.native(), ec.message());
    }
    placed.push_back(target.native());
  }
  return placed;
}

errors::Result<void> install(const fs::path& package, const Platform& platform) {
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
  // the folders above the product follow the platform's rule for them. The
  // product is recorded under the folder as it is named.
  TRY(platform::ResolveTrustedFolder(programFiles, {}, 0755));
  // The busy lock is held, so no other installation runs: a staging folder
  // still there was left by one that died.
  std::error_code ec;
  for (auto it = fs::directory_iterator(programFiles, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().native().starts_with(kStagingPrefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  fs::path staging = programFiles / (std::string(kStagingPrefix) + std::to_string(::getpid()));
  if (::mkdir(staging.c_str(), 0700) != 0) return platform::MakeSysError("mkdir", staging.native(), errno);
  struct RemoveStaging {
    fs::path path;
    ~RemoveStaging() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removeStaging{staging};
  TRY(platform.extract(package, staging));

  // A major upgrade: the products of the same upgrade code go first, and so
  // does an earlier installation of this very product.
  std::vector<platform::InstalledProduct> replaced;
  if (!product.upgradeCode.empty()) replaced = TRY(platform::RelatedInstalledProducts(product.upgradeCode));
  auto same = TRY(platform::FindInstalledProduct(product.productCode));
  if (same && std::none_of(replaced.begin(), replaced.end(),
                           [&](const auto& p) { return p.productCode == same->productCode; })) {
    replaced.push_back(*same);
  }
  for (const auto& old : replaced) {
    TRY(removeServicesOf(old.files));
    removeFiles(old.files, programFiles);
    TRY(platform::ForgetInstalledProduct(old.productCode));
  }

  product.files = TRY(placeFiles(staging, programFiles));
  product.installLocation = commonFolder(product.files);
  if (auto recorded = platform::RecordInstalledProduct(product); !recorded) {
    removeFiles(product.files, programFiles);
    return recorded.error();
  }
  if (auto started = startServices(services, product.files); !started) {
    (void)removeServicesOf(product.files);
    removeFiles(product.files, programFiles);
    (void)platform::ForgetInstalledProduct(product.productCode);
    return started.error();
  }
  return errors::Ok();
}

int uninstall(const std::string& productCode, const Platform& platform) {
  auto found = platform::FindInstalledProduct(productCode);
  if (!found) {
    platform.report("msiexec: " + found.error().Message());
    return kInstallFailure;
  }
  if (!*found) return kUnknownProduct;
  auto programFiles = platform::GetKnownFolder(platform::KnownFolder::kProgramFiles);
  if (!programFiles) {
    platform.report("msiexec: " + programFiles.error().Message());
    return kInstallFailure;
  }
  // The services go first, so that no program of the product still runs
  // when its files are removed.
  if (auto stopped = removeServicesOf((*found)->files); !stopped) {
    platform.report("msiexec: " + stopped.error().Message());
    return kInstallFailure;
  }
  removeFiles((*found)->files, *programFiles);
  if (auto forgotten = platform::ForgetInstalledProduct((*found)->productCode); !forgotten) {
    platform.report("msiexec: " + forgotten.error().Message());
    return kInstallFailure;
  }
  return kSuccess;
}

}  // namespace

int Run(const std::vector<std::string>& args, const Platform& platform) {
  auto command = parse(args);
  if (!command) {
    platform.report("msiexec: usage: msiexec /i <package> | /x <product code> [/norestart] [REBOOT=ReallySuppress]");
    return kInvalidCommandLine;
  }
  if (!platform.elevated()) return platform.runElevated(args);

  auto busy = platform::TryHoldInstallerBusy();
  if (!busy) {
    if (errors::Is(busy.error(), platform::ErrInstallerBusy)) return kAnotherInstallRuns;
    platform.report("msiexec: " + busy.error().Message());
    return kInstallFailure;
  }
  if (command->kind == Command::Kind::kUninstall) return uninstall(command->target, platform);
  if (auto installed = install(command->target, platform); !installed) {
    platform.report("msiexec: install " + command->target + ": " + installed.error().Message());
    return kInstallFailure;
  }
  return kSuccess;
}

}  // namespace msiexecstandin
