#include "nodehealth/receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "platform/atomicwrite.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/knownfolders.h"
#include "seam/strictjson/decode.h"
#include "seam/strictjson/strictjson.h"
#include "seam/timefmt/timefmt.h"

namespace nodehealth {

namespace {

constexpr std::size_t kMaxReceiptBytes = 64 * 1024;

// The receipt's folder by the rule of the user's folders: a link of the
// user's or root's where no other account can change it is followed, the
// resolved chain checked; another account's link (in /tmp, say) or a
// folder another account may write is refused.
std::filesystem::path folderOf(const std::filesystem::path& path) {
  return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

// The temporary file beside the receipt, created owner-only (the
// descriptor "O:<user>D:P(A;;GA;;;<user>)": the user owns it and nobody
// else has access).
errors::Result<platform::TempFile> createPrivateReceiptTemp(int folder) {
  if (platform::EffectiveUserSID().empty()) return errors::New("nodehealth: current token has no valid user SID");
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_prefix = ".zevko-install-receipt-";
  options.temp_suffix = ".tmp";
  options.attempts = 100;
  auto temp = platform::CreateTempAt(folder, options);
  if (!temp && errors::Is(temp.error(), platform::ErrExist)) {
    return errors::New("nodehealth: create unique receipt temp file");
  }
  return temp;
}

}  // namespace

errors::Result<std::filesystem::path> DefaultReceiptPath() {
  if (const char* set = std::getenv(kReceiptPathVariable.data()); set != nullptr && *set != '\0') {
    return std::filesystem::path(set);
  }
  auto config = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData);
  if (!config) return errors::Errorf("nodehealth: resolve user config directory: %w", config.error());
  return *config / "Quorvantide" / "zevko-install-receipt.json";
}

errors::Result<void> WriteInstallReceipt(const std::filesystem::path& path, const InstallReceipt& receipt) {
  if (path.empty()) return errors::New("nodehealth: receipt path is empty");
  auto folder = platform::ResolveTrustedFolder(std::filesystem::absolute(folderOf(path)), {}, 0700);
  if (!folder) return errors::Errorf("nodehealth: create receipt directory: %w", folder.error());
  std::string bytes;
  try {
    nlohmann::ordered_json j;
    j["installedAt"] = receipt.installedAt;
    bytes = j.dump() + "\n";
  } catch (const std::exception& e) {
    return errors::Errorf("nodehealth: encode receipt: %w", errors::New(e.what()));
  }
  auto temp = createPrivateReceiptTemp(folder->fd.get());
  if (!temp) return errors::Errorf("nodehealth: create receipt temp file: %w", temp.error());

  // The temporary name goes on every way out; after the rename it names
  // nothing any more.
  struct RemoveTemp {
    int folder;
    std::string name;
    ~RemoveTemp() { ::unlinkat(folder, name.c_str(), 0); }
  } remove_temp{folder->fd.get(), temp->name};

  if (auto written = platform::WriteAll(temp->fd.get(), bytes); !written) {
    return errors::Errorf("nodehealth: write receipt temp file: %w", written.error());
  }
  if (auto synced = platform::Sync(temp->fd.get(), temp->name); !synced) {
    return errors::Errorf("nodehealth: sync receipt temp file: %w", synced.error());
  }
  if (int err = temp->fd.Close(); err != 0) {
    return errors::Errorf("nodehealth: close receipt temp file: %w",
                          platform::MakeSysError("close", temp->name, err));
  }
  if (auto replaced = platform::ReplaceAt(folder->fd.get(), temp->name, path.filename().string()); !replaced) {
    return errors::Errorf("nodehealth: write receipt: %w", replaced.error());
  }
  return errors::Ok();
}

errors::Result<std::optional<InstallReceipt>> ReadInstallReceipt(const std::filesystem::path& path) {
  if (path.empty()) return std::optional<InstallReceipt>();
  auto folder = platform::ResolveTrustedFolder(std::filesystem::absolute(folderOf(path)));
  if (!folder) {
    if (errors::Is(folder.error(), platform::ErrNotExist) && !errors::Is(folder.error(), platform::ErrUnsafeFolder)) {
      return std::optional<InstallReceipt>();
    }
    return errors::Errorf("nodehealth: read receipt: %w", folder.error());
  }
  // Opened without waiting (a FIFO put there must not hold a health probe)
  // and read only when it is a regular file.
  auto fd = platform::OpenAt(folder->fd.get(), path.filename().string(), O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (errors::Is(fd.error(), platform::ErrNotExist)) return std::optional<InstallReceipt>();
    return errors::Errorf("nodehealth: read receipt: %w", fd.error());
  }
  auto info = platform::Stat(fd->get());
  if (!info) return errors::Errorf("nodehealth: read receipt: %w", info.error());
  if (!info->IsRegular()) {
    return errors::Errorf("nodehealth: read receipt: %w", errors::Errorf("%s is not a regular file", path.string()));
  }
  // Only the user's own receipt tells of an install the user watched; one
  // that another account put there (in a sticky folder, say) is not read.
  if (info->uid != platform::CurrentOwner()) {
    return errors::Errorf("nodehealth: read receipt: %w",
                          errors::Errorf("%s belongs to another account", path.string()));
  }
  auto bytes = platform::ReadAll(fd->get(), kMaxReceiptBytes);
  if (!bytes) return errors::Errorf("nodehealth: read receipt: %w", bytes.error());
  auto doc = strictjson::Read(*bytes);
  if (!doc) return errors::Errorf("nodehealth: parse receipt: %w", doc.error());
  if (!doc->value.is_object()) {
    return errors::Errorf("nodehealth: parse receipt: %w", errors::New("receipt is not a JSON object"));
  }
  auto installed_at = strictjson::String(doc->value, "installedAt");
  if (!installed_at) return errors::Errorf("nodehealth: parse receipt: %w", installed_at.error());
  if (installed_at->empty()) return errors::New("nodehealth: receipt timestamp is empty");
  return std::optional<InstallReceipt>(InstallReceipt{*installed_at});
}

errors::Result<void> RecordInstall(const std::filesystem::path& path, const context::Clock& clock) {
  auto written = WriteInstallReceipt(path, InstallReceipt{timefmt::FormatSeconds(clock.Now())});
  if (!written) logging::Printf("nodehealth: record observed install: %v", written.error());
  return written;
}

}  // namespace nodehealth
