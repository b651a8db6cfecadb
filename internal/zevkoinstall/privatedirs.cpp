/*
 * Prepares the folders an install works in. The public functions find the base folder and pass it
 * to their detail versions, which also accept any other base. From there the path runs through the
 * state folder, for an app through its own folder below that, to a new transaction folder with a
 * random name. State and transaction folders are first created and then validated, so one that
 * already exists has to pass the same test as a new one. The clean-up handed back remembers the
 * identity of the folder it was made for.
 */
#include "zevkoinstall/privatedirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "appdescriptor/appdescriptor.h"
#include "pathclean/pathclean.h"
#include "platform/files.h"
#include "platform/knownfolders.h"
#include "platform/syserror.h"
#include "seam/crypto/encoding.h"
#include "zevkoinstall/custody.h"
#include "zevkoinstall/security.h"

namespace zevkoinstall {

namespace fs = std::filesystem;

namespace {

// Bounds the search for a free name, so a random source that keeps repeating itself leads to an
// error and not to an endless loop.
constexpr int kTransactionAttempts = 100;
constexpr std::string_view kStateFolderName = "zevko-install";

// 183 is the Windows code ERROR_ALREADY_EXISTS.
bool alreadyExists(const errors::Error& err) { return platform::WindowsErrorCodeOf(err) == 183; }

errors::Result<fs::path> installerBase() {
  auto config = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData);
  if (!config) return errors::Errorf("zevkoinstall: resolve user configuration directory: %w", config.error());
  return fs::path(pathclean::Join({config->native(), "Ostrevale", "Quorvantide"}));
}

errors::Result<void> ensurePrivateStateDirectory(const fs::path& dir) {
  // A folder that is already there is no failure at this point; the validation below decides
  // whether it may be used.
  if (auto created = createPrivateDirectory(dir); !created && !alreadyExists(created.error())) {
    return errors::Errorf("zevkoinstall: create installer state directory: %w", created.error());
  }
  if (auto valid = detail::validatePrivateDirectory(dir, true); !valid) {
    return errors::Errorf("zevkoinstall: validate installer state directory: %w", valid.error());
  }
  return errors::Ok();
}

// Removes the transaction folder when it is still the folder that was
// made and is empty. The parent is reached through the folder itself
// ("..") and the name checked again there, so a folder put in its place
// is left alone.
void removeTransactionDirectory(const fs::path& dir, const platform::FileIdentity& made) {
  // An O_PATH descriptor needs no read access and stays tied to this folder even if its name is
  // moved or reused, so the checks below all speak of one object.
  auto held = openWindowsPath(dir, O_PATH);
  if (!held) return;
  auto info = platform::Stat(held->get());
  if (!info || !info->IsFolder() || !(info->id == made)) return;
  int parent = ::openat(held->get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  platform::UniqueFd parentFd(parent);
  std::string name = dir.filename().native();
  // The name may have come to mean another folder since the open above, and unlinkat works by
  // name, so the identity is compared once more.
  auto named = platform::StatAt(parentFd.get(), name);
  if (!named || !named->IsFolder() || !(named->id == made)) return;
  (void)::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR);  // not empty: left in place
}

errors::Result<InstallDirectories> prepareTransactionDirectory(const fs::path& dir) {
  for (int attempt = 0; attempt < kTransactionAttempts; ++attempt) {
    auto random = securityPlatform().random16();
    if (!random) return errors::Errorf("zevkoinstall: create transaction identity: %w", random.error());
    // Sixteen random bytes give 32 hexadecimal digits, so a name has 36 characters with its
    // prefix.
    fs::path candidate = dir / ("txn-" + seam::crypto::EncodeHex(*random));
    if (auto created = createPrivateDirectory(candidate); !created) {
      // Only a taken name is worth another draw. An existing transaction folder is never reused,
      // unlike a state folder.
      if (alreadyExists(created.error())) continue;
      return errors::Errorf("zevkoinstall: create transaction directory: %w", created.error());
    }
    if (auto valid = detail::validatePrivateDirectory(candidate, true); !valid) {
      return errors::Errorf("zevkoinstall: validate transaction directory: %w", valid.error());
    }
    auto opened = openWindowsPath(candidate, O_PATH);
    if (!opened) return errors::Errorf("zevkoinstall: open transaction directory: %w", opened.error());
    auto info = platform::Stat(opened->get());
    if (!info) return errors::Errorf("zevkoinstall: open transaction directory: %w", info.error());
    if (!info->IsFolder()) {
      return errors::Errorf("zevkoinstall: open transaction directory: %w",
                            errors::New("transaction path is not a real directory"));
    }
    // Copied by value into the clean-up together with the path, because the closure outlives this
    // call and its descriptor.
    platform::FileIdentity made = info->id;
    return InstallDirectories{
        .stateDir = dir,
        .transactionDir = candidate,
        .cleanup = [candidate, made] { removeTransactionDirectory(candidate, made); },
    };
  }
  return errors::New("zevkoinstall: create unique transaction directory");
}

errors::Result<fs::path> prepareStateDirectory(const fs::path& base) {
  // Tested before anything is created, so a bad base leaves no trace on disk.
  if (!isAbsoluteAndClean(base)) return errors::New("zevkoinstall: installer state base is not absolute and clean");
  // The base and the folders above it may be links (a configuration folder
  // kept elsewhere): they are resolved and checked by the platform's rule,
  // and every folder from here on is named by its resolved path.
  auto made = platform::ResolveTrustedFolder(base, {}, 0700);
  if (!made) return errors::Errorf("zevkoinstall: create installer state parent: %w", made.error());
  fs::path state = made->path / kStateFolderName;
  TRY(ensurePrivateStateDirectory(state));
  return state;
}

}  // namespace

errors::Result<InstallDirectories> PrepareInstallDirectories() {
  return detail::prepareInstallDirectories(TRY(installerBase()));
}

errors::Result<InstallDirectories> PrepareAppInstallDirectories(std::string_view appID) {
  return detail::prepareAppInstallDirectories(TRY(installerBase()), appID);
}

namespace detail {

errors::Result<InstallDirectories> prepareInstallDirectories(const fs::path& base) {
  fs::path state = TRY(prepareStateDirectory(base));
  return prepareTransactionDirectory(state);
}

errors::Result<InstallDirectories> prepareAppInstallDirectories(const fs::path& base, std::string_view appID) {
  // The app has to be known before the first folder is made, so a mistyped ID creates nothing.
  if (!appdescriptor::Lookup(appID)) return errors::Errorf("zevkoinstall: unknown app %q", std::string(appID));
  fs::path state = TRY(prepareStateDirectory(base));
  fs::path app(pathclean::Clean((state / ("app-" + std::string(appID))).native()));
  // The cleaned path must lie directly in the state folder. An ID such as a/b would give app-a/b,
  // whose parent is app-a, and is refused here.
  if (app.parent_path() != state) return errors::New("zevkoinstall: app state directory escapes its parent");
  TRY(ensurePrivateStateDirectory(app));
  return prepareTransactionDirectory(app);
}

errors::Result<void> validatePrivateDirectory(const Path& dir, bool exact) {
  if (!isAbsoluteAndClean(dir)) return errors::New("path is not absolute and clean");
  auto principal = CurrentProgressPrincipal();
  if (!principal) return errors::Errorf("resolve directory owner: %w", principal.error());
  platform::UniqueFd folder = TRY(openWindowsPath(dir, O_RDONLY));
  // Owner and access are read from the open descriptor and not by path, so the answer belongs to
  // the folder that was opened. A failed reading counts as a refusal as well.
  if (!TRY(isTrustedDirectory(folder.get(), *principal, exact))) {
    return errors::New("directory is not owned by the privileged user or has unsafe access");
  }
  return errors::Ok();
}

}  // namespace detail

}  // namespace zevkoinstall
