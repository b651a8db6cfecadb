// The Windows remover: the app's products found and matched before any
// change, then msiexec "/x" here or the whole removal in the elevated
// helper; afterwards nothing of the app may be left.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "appuninstall/removal.h"
#include "appuninstall/saferemove.h"
#include "escalate/escalate.h"
#include "platform/syserror.h"

namespace appuninstall {

namespace {

// The text of an absolute host path, without trailing separators, when
// every segment is a name; nothing otherwise.
std::optional<std::string_view> NormalisedLocation(std::string_view text) {
  // std::isspace is undefined for a negative char, so each byte is cast to unsigned char first.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  if (text.empty() || space(text.front()) || space(text.back())) return std::nullopt;
  // "~" marks a short name, which may name another folder than it seems.
  if (text.find('~') != std::string_view::npos || text.find('\0') != std::string_view::npos) return std::nullopt;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  // Trimming stops at one character, so "/" and "///" both arrive here as "/" and are refused, as
  // is a relative path.
  if (text.front() != '/' || text.size() == 1) return std::nullopt;
  std::string_view rest = text.substr(1);
  // Takes one segment per turn; the last has no slash after it and ends the loop. "/a//b" gives
  // "a", then an empty segment, and is refused.
  while (true) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The view still points into the caller's text, which must outlive it.
  return text;
}

// Stops at the first path that exists or cannot be inspected. Only the former carries
// ErrStillPresent; a failed look proves nothing, so it must not pass as absent.
errors::Result<void> allAbsent(const std::function<errors::Result<bool>(const std::filesystem::path&)>& exists,
                               const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (path.empty()) continue;
    auto found = exists(path);
    if (!found) return errors::Errorf("appuninstall: inspect %s: %w", path, found.error());
    if (*found) return errors::Errorf("%w: %s", ErrStillPresent, path);
  }
  return errors::Ok();
}

// A malformed path keeps only its message under ErrUnsafePath, while an error from checkResolved
// is handed on unchanged.
errors::Result<void> checkInstallFolder(std::string_view folder) {
  std::string path(folder);
  if (auto form = checkRemovalPath(path); !form) return errors::Errorf("%w: %v", ErrUnsafePath, form.error());
  TRY(checkResolved(path));
  return errors::Ok();
}

// Passes each call on to the installer it owns, so that the remover depends only on the
// WindowsProducts interface and the tests can put a fake there.
class InstallerProducts final : public WindowsProducts {
 public:
  explicit InstallerProducts(zevkouninstall::WindowsInstaller installer) : installer_(std::move(installer)) {}
  errors::Result<bool> Busy(const context::Context& ctx) override { return installer_.Busy(ctx); }
  errors::Result<std::filesystem::path> MSIExecPath() override { return installer_.MSIExecPath(); }
  errors::Result<std::vector<WindowsProduct>> RelatedProducts(const context::Context& ctx,
                                                              std::string_view upgradeCode) override {
    return installer_.RelatedProducts(ctx, upgradeCode);
  }
  errors::Result<void> Run(const context::Context& ctx, const std::filesystem::path& program,
                           const std::vector<std::string>& args) override {
    return installer_.Run(ctx, program, args);
  }

 private:
  zevkouninstall::WindowsInstaller installer_;
};

}  // namespace

std::shared_ptr<WindowsProducts> ProductsOf(zevkouninstall::WindowsInstaller installer) {
  return std::make_shared<InstallerProducts>(std::move(installer));
}

// -1 means an error without an exit code in it, such as a program that never started; it cannot be
// taken for success, which is 0.
int exitCode(const std::optional<errors::Error>& err) {
  if (!err) return 0;
  if (auto code = zevkouninstall::ExitCodeOf(*err)) return *code;
  return -1;
}

// Cuts at the last separator of either kind. A separator only at index 0 gives "", not the root;
// NormalisedLocation refuses "", so no product can match such a folder.
std::string windowsDir(std::string_view path) {
  auto last = path.find_last_of("\\/");
  if (last == std::string_view::npos || last == 0) return "";
  return std::string(path.substr(0, last));
}

// lstat looks at a link itself, so a dangling one counts as present. Only ENOENT means absent;
// another failure, such as EACCES, is returned as an error.
errors::Result<bool> lstatExists(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return platform::MakeSysError("lstat", path.string(), errno);
}

// Compares text, case included, without reading the disk: "/a/b/" equals "/a/b", "/a/B" does not.
// Two refused paths are no match either.
bool installLocationMatches(std::string_view location, std::string_view installFolder) {
  auto a = NormalisedLocation(location);
  auto b = NormalisedLocation(installFolder);
  return a && b && *a == *b;
}

// Sharing the upgrade code is not enough to be removed: all of these must hold. The product code's
// form matters because it becomes an argument of msiexec.
bool windowsProductMatches(const appdescriptor::Descriptor& desc, const WindowsProduct& product,
                           std::string_view installFolder) {
  return product.Name == desc.Windows.MSIProductName && product.Manufacturer == desc.Windows.MSIManufacturer &&
         product.MachineWide && zevkouninstall::IsWindowsProductCode(product.ProductCode) &&
         installLocationMatches(product.InstallLocation, installFolder);
}

// Only queries, and matches every product before returning the list, so one mismatch fails the
// removal while nothing has changed yet. An empty list is a success.
errors::Result<std::vector<WindowsProduct>> windowsProductsToRemove(const context::Context& ctx,
                                                                    WindowsProducts* products,
                                                                    const appdescriptor::Descriptor& desc,
                                                                    std::string_view installFolder) {
  if (products == nullptr) return errors::Errorf("%w: Windows Installer is unavailable", ErrRemoveFailed);
  auto busy = products->Busy(ctx);
  if (!busy || *busy) return errors::Errorf("%w: Windows Installer is busy or unavailable", ErrRemoveFailed);
  auto found = products->RelatedProducts(ctx, desc.Windows.UpgradeCode);
  if (!found) return errors::Errorf("%w: %v", ErrRemoveFailed, found.error());
  for (const auto& product : *found) {
    if (!windowsProductMatches(desc, product, installFolder)) {
      return errors::Errorf("%w: a product with the %s upgrade code is not the %s product", ErrRemoveFailed,
                            desc.DisplayName, desc.DisplayName);
    }
  }
  // Without a product there is nothing to uninstall, and the folder is not checked. Wrapping both
  // errors lets a caller find ErrRemoveFailed as well as the folder's own error.
  if (!found->empty()) {
    if (auto folder = checkInstallFolder(installFolder); !folder) {
      return errors::Errorf("%w: %w", ErrRemoveFailed, folder.error());
    }
  }
  return *found;
}

// Runs msiexec once per product, in order, and stops at the first failure; products removed before
// it stay removed.
errors::Result<void> runMSIUninstall(const context::Context& ctx, WindowsProducts* products,
                                     const std::vector<WindowsProduct>& toRemove) {
  // Stands before the null check and the msiexec lookup, so an empty list succeeds without needing
  // either.
  if (toRemove.empty()) return errors::Ok();
  if (products == nullptr) return errors::Errorf("%w: Windows Installer is unavailable", ErrRemoveFailed);
  auto msiexec = products->MSIExecPath();
  if (!msiexec) return errors::Errorf("%w: %v", ErrRemoveFailed, msiexec.error());
  for (const auto& product : toRemove) {
    // Both restart arguments keep msiexec from rebooting the machine; a restart still needed shows
    // in the exit code instead.
    auto run = products->Run(ctx, *msiexec, {"/x", product.ProductCode, "/norestart", "REBOOT=ReallySuppress"});
    if (run) continue;
    // The caller's end is its own error, whatever the killed msiexec left.
    if (auto done = ctx.Err(); !done) return done.error();
    int code = exitCode(run.error());
    // The product is removed and only a restart is pending, so this counts as success and the next
    // product follows.
    if (code == windowsRebootRequired) continue;
    if (code == windowsInstallerCanceled || code == windowsAuthorizationCanceled) return ErrCanceled;
    return errors::Errorf("%w: msiexec /x exited %d", ErrRemoveFailed, code);
  }
  return errors::Ok();
}

// The member PurgePaths hides the free function of that name, hence the qualified call when the
// member is empty.
errors::Result<std::vector<std::string>> WindowsRemover::purgePaths(const appdescriptor::Descriptor& desc) const {
  auto paths = PurgePaths ? PurgePaths(desc) : appuninstall::PurgePaths(desc);
  if (!paths) return errors::Errorf("%w: %v", ErrRemoveFailed, paths.error());
  return paths;
}

// Products are matched here even when the helper will do the work, so a mismatch is reported
// before anyone is asked to elevate.
errors::Result<void> WindowsRemover::Remove(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                            const Request& request,
                                            const std::vector<std::string>& helperArgs) const {
  if (!Products) return errors::New("appuninstall: Windows Installer is unavailable");
  if (!EntryPoint) return errors::New("appuninstall: the app install folder is unavailable");
  auto entry = EntryPoint(desc);
  if (!entry) return errors::Errorf("%w: %v", ErrRemoveFailed, entry.error());
  auto folder = windowsDir(entry->string());
  auto products = TRY(windowsProductsToRemove(ctx, Products.get(), desc, folder));
  if (request.Purge) {
    auto paths = TRY(purgePaths(desc));
    // A purge with no data folders needs no helper and falls through to msiexec below.
    if (!paths.empty()) {
      // The helper finds and removes the products itself.
      if (!Elevate) return errors::New("appuninstall: the elevated helper is unavailable");
      std::vector<std::string> args{std::string(kHelperMode)};
      args.insert(args.end(), helperArgs.begin(), helperArgs.end());
      auto elevated = Elevate(ctx, args);
      if (elevated) return errors::Ok();
      if (auto done = ctx.Err(); !done) return done.error();
      int code = exitCode(elevated.error());
      // Unlike in runMSIUninstall, windowsInstallerCanceled is not tested here: these codes are
      // the helper's, not msiexec's.
      if (code == ExitCanceled) return ErrCanceled;
      if (code == escalate::ExitAppPurgeProtected) return errors::Errorf("%w: %s", ErrPurgeProtected, desc.DisplayName);
      return errors::Errorf("%w: the elevated helper exited %d", ErrRemoveFailed, code);
    }
  }
  return runMSIUninstall(ctx, Products.get(), products);
}

// Any product with the upgrade code counts as left, whether or not it would have matched for
// removal. Data folders are looked for only after a purge, since otherwise they are kept.
errors::Result<void> WindowsRemover::VerifyAbsent(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                                  const Request& request) const {
  if (!Products || !EntryPoint) return errors::New("appuninstall: Windows verification is unavailable");
  auto found = Products->RelatedProducts(ctx, desc.Windows.UpgradeCode);
  if (!found) return errors::Errorf("appuninstall: Windows Installer products: %w", found.error());
  if (!found->empty()) return errors::Errorf("%w: a %s product is still installed", ErrStillPresent, desc.DisplayName);
  auto entry = TRY(EntryPoint(desc));
  std::vector<std::string> paths{entry.string()};
  if (request.Purge) {
    auto purge = TRY(purgePaths(desc));
    paths.insert(paths.end(), purge.begin(), purge.end());
  }
  return allAbsent(Exists ? Exists : lstatExists, paths);
}

}  // namespace appuninstall
