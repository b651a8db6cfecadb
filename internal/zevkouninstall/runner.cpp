// The Windows removal runner: which road removes Zevko, and what is done
// after it.
#include <algorithm>
#include <cctype>

#include "zevkouninstall/removal.h"

namespace zevkouninstall {

namespace {

// Gives two spellings of a folder one form to compare. The steps run in order: outer white space
// goes first, then slashes turn, then trailing backslashes drop, then letters are lowered byte by
// byte. " C:/Program Files/ " becomes "c:\program files". Doubled separators inside the path and
// ".." parts stay as they are, and blank text gives an empty string.
std::string NormalWindowsPath(std::string_view path) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto begin = path.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = path.find_last_not_of(kSpace);
  std::string out(path.substr(begin, end - begin + 1));
  std::replace(out.begin(), out.end(), '/', '\\');
  while (!out.empty() && out.back() == '\\') out.pop_back();
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool EqualWindowsPath(std::string_view a, std::string_view b) { return NormalWindowsPath(a) == NormalWindowsPath(b); }

// Name and publisher must match exactly, case included, while the folder is compared loosely. An
// empty install location passes, but a recorded one must equal the folder this runner was built
// with.
bool WindowsRunner::ValidProduct(const WindowsProduct& product) const {
  return product.Name == "Zevko" && product.Manufacturer == "Ostrevale" && product.MachineWide &&
         IsWindowsProductCode(product.ProductCode) &&
         (product.InstallLocation.empty() || EqualWindowsPath(product.InstallLocation, installLocation_.string()));
}

// A return before the removing phase is reported means nothing was changed. Such a return carries
// an empty result, the same as a finished removal, so the caller has to ask VerifyAbsent to learn
// the outcome.
NativeResult WindowsRunner::Remove(const context::Context& ctx, const PhaseCallback& phase) {
  auto report = [&phase](std::string_view name) {
    if (phase) phase(name);
  };
  auto busy = platform_->InstallerBusy(ctx);
  // An unanswered question counts as busy, so doubt stops the removal.
  if (!busy || *busy) return {};
  auto products = platform_->RelatedProducts(ctx, kZevkoUpgradeCode);
  if (!products) return {};
  // With no registered product, the clean-up runs only when the platform positively says that
  // traces remain.
  if (products->empty()) {
    auto remain = platform_->TrustedArtifactsRemain(ctx);
    if (!remain || !*remain) return {};
    report(kPhaseRemoving);
    auto cleaned = platform_->CleanupFallback(ctx);
    return FinishRemoval(ctx, cleaned ? std::nullopt : std::optional(cleaned.error()));
  }
  // Two related products stop the removal even if both are valid, because nothing here chooses
  // between them.
  if (products->size() != 1 || !ValidProduct(products->front())) return {};
  auto msiexec = platform_->MSIExecPath();
  if (!msiexec) return {};
  report(kPhaseRemoving);
  // Uninstalls by product code and suppresses a restart both by switch and by property.
  auto removed = platform_->Run(ctx, *msiexec,
                                {"/x", products->front().ProductCode, "/norestart", "REBOOT=ReallySuppress"});
  return FinishRemoval(ctx, removed ? std::nullopt : std::optional(removed.error()));
}

// Both roads end here. An error becomes Canceled for the two cancel codes and otherwise leaves the
// result empty. The retained account is deleted only after a check that succeeded and answered
// true, so a failed check keeps it.
NativeResult WindowsRunner::FinishRemoval(const context::Context& ctx, const std::optional<errors::Error>& err) {
  NativeResult result;
  if (err) {
    auto code = ExitCodeOf(*err);
    result.Canceled = code == kWindowsInstallerCanceled || code == kWindowsAuthorizationCanceled;
    return result;
  }
  auto absent = platform_->VerifyAbsent(ctx);
  if (absent && *absent) {
    // Not reported: the removal has removed Zevko whether or not the
    // account value could be deleted.
    (void)platform_->RemoveRetainedAccount(ctx);
  }
  return result;
}

errors::Result<bool> WindowsRunner::VerifyAbsent(const context::Context& ctx) {
  auto absent = platform_->VerifyAbsent(ctx);
  // The platform's cause is replaced, so callers see one error whatever went wrong.
  if (!absent) return std::unexpected(ErrVerificationFailed);
  return *absent;
}

// Looks up the folders one at a time and stops at the first that fails or is empty, each with its
// own error.
errors::Result<std::shared_ptr<WindowsRunner>> NewWindowsRunner(SystemCalls sys) {
  auto programFiles = sys.known_folder(platform::KnownFolder::kProgramFiles);
  if (!programFiles || programFiles->empty()) return std::unexpected(ErrProgramFilesUnavailable);
  auto startMenu = sys.known_folder(platform::KnownFolder::kCommonPrograms);
  if (!startMenu || startMenu->empty()) return std::unexpected(ErrStartMenuUnavailable);
  auto system = sys.known_folder(platform::KnownFolder::kSystem);
  if (!system || system->empty()) return std::unexpected(ErrSystemDirectoryUnavailable);
  auto installLocation = *programFiles / "Ostrevale" / "Zevko";
  // The system calls are moved away here, so the lookups above must come first.
  auto live = std::make_shared<LivePlatform>(std::move(sys), *programFiles, *startMenu, *system);
  return std::make_shared<WindowsRunner>(std::move(live), std::move(installLocation));
}

}  // namespace zevkouninstall
