#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/atomicwrite.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/installerstate.h"
#include "platform/machinestate.h"
#include "platform/syserror.h"
#include "seam/strictjson/decode.h"
#include "seam/strictjson/strictjson.h"

namespace platform {

namespace {

namespace sj = seam::strictjson;
namespace fs = std::filesystem;

constexpr std::string_view kProductsFolder = "products";
constexpr std::string_view kRecordSuffix = ".json";
// A record is a few names and a file list; anything larger is not ours.
constexpr std::size_t kMaxRecordBytes = 4 << 20;
// The installer's own folders are readable by everyone, writable by it.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kRecordMode = 0644;
constexpr std::string_view kJournalName = "change.json";
constexpr mode_t kJournalMode = 0600;
// The temporary files of a journal's and a busy marker's replacement,
// which a killed installer may leave.
constexpr std::string_view kJournalTempPrefix = ".change-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kJournalAsideInfix = ".unreadable-";

std::string busyMarkerTempPrefix() { return "." + std::string(kInstallerBusyMarkerName) + "-"; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

errors::Result<fs::path> installerFolder() { return MachineStateFolder(kInstallerFacility); }

errors::Result<UniqueFd> openProducts(bool create) {
  fs::path folder = TRY(installerFolder()) / kProductsFolder;
  if (create) return MakeFoldersNoFollow(folder, kFolderMode);
  return OpenFolderNoFollow(folder);
}

errors::Error corrupt(std::string_view name, const errors::Error& cause) {
  return errors::Errorf("%w: %s: %v", ErrCorruptProduct, std::string(name), cause);
}

errors::Result<std::string> recordName(std::string_view productCode) {
  if (!IsProductCode(productCode)) return errors::Errorf("%w: %q", ErrBadProductCode, std::string(productCode));
  return CanonicalProductCode(productCode) + std::string(kRecordSuffix);
}

}  // namespace

bool IsProductCode(std::string_view text) {
  static constexpr std::string_view kShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (kShape[i] != 'X') {
      if (c != kShape[i]) return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string CanonicalProductCode(std::string_view code) {
  std::string out(code);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

std::string EncodeInstalledProduct(const InstalledProduct& product) {
  nlohmann::ordered_json record;
  record["productCode"] = product.productCode;
  record["upgradeCode"] = product.upgradeCode;
  record["productName"] = product.productName;
  record["manufacturer"] = product.manufacturer;
  record["version"] = product.version;
  record["installLocation"] = product.installLocation;
  record["state"] = product.state;
  record["files"] = product.files;
  return record.dump(2) + "\n";
}

errors::Result<InstalledProduct> ParseInstalledProduct(std::string_view bytes) {
  auto doc = sj::Read(bytes);
  if (!doc) return errors::Errorf("%w: %v", ErrCorruptProduct, doc.error());
  const auto& v = doc->value;
  auto read = [&]() -> errors::Result<InstalledProduct> {
    TRY(sj::ExpectObject(v, "record"));
    TRY(sj::OnlyKeys(v, {"productCode", "upgradeCode", "productName", "manufacturer", "version", "installLocation",
                         "state", "files"}));
    InstalledProduct p;
    p.productCode = TRY(sj::String(v, "productCode"));
    p.upgradeCode = TRY(sj::String(v, "upgradeCode"));
    p.productName = TRY(sj::String(v, "productName"));
    p.manufacturer = TRY(sj::String(v, "manufacturer"));
    p.version = TRY(sj::String(v, "version"));
    p.installLocation = TRY(sj::String(v, "installLocation"));
    p.state = static_cast<int>(TRY(sj::Int64(v, "state")));
    if (const auto* files = sj::Member(v, "files")) {
      TRY(sj::ExpectArray(*files, "files"));
      for (const auto& f : *files) p.files.push_back(TRY(sj::AsString(f, "files")));
    }
    if (!IsProductCode(p.productCode) || (!p.upgradeCode.empty() && !IsProductCode(p.upgradeCode))) {
      return errors::New("product or upgrade code is malformed");
    }
    return p;
  };
  auto product = read();
  if (!product) return errors::Errorf("%w: %v", ErrCorruptProduct, product.error());
  return product;
}

errors::Result<ProductRecords> ReadProductRecords() {
  ProductRecords out;
  auto folder = openProducts(false);
  if (!folder) {
    if (errors::Is(folder.error(), ErrNotExist)) return out;
    return folder.error();
  }
  std::vector<std::string> names = TRY(ListFolderAt(folder->get(), "products"));
  std::erase_if(names, [](std::string_view name) {
    return !(name.ends_with(kRecordSuffix) && IsProductCode(name.substr(0, name.size() - kRecordSuffix.size())));
  });
  std::sort(names.begin(), names.end());
  // One record that cannot be read is passed over, named, so that it
  // stops no other product's change or look-up.
  auto read = [&](const std::string& name) -> errors::Result<std::optional<InstalledProduct>> {
    // Non-blocking, so that a FIFO at the name cannot hang the reader.
    auto file = OpenAt(folder->get(), name, O_RDONLY | O_NONBLOCK);
    if (!file) {
      if (errors::Is(file.error(), ErrNotExist)) return std::optional<InstalledProduct>();  // forgotten meanwhile
      return corrupt(name, file.error());
    }
    auto info = TRY(Stat(file->get()));
    if (!info.IsRegular()) return corrupt(name, errors::New("not a regular file"));
    auto bytes = ReadAll(file->get(), kMaxRecordBytes);
    if (!bytes) return corrupt(name, bytes.error());
    auto product = ParseInstalledProduct(*bytes);
    if (!product) return corrupt(name, product.error());
    if (CanonicalProductCode(product->productCode) + std::string(kRecordSuffix) != name) {
      return corrupt(name, errors::New("record names another product"));
    }
    return std::optional(std::move(*product));
  };
  for (const auto& name : names) {
    auto product = read(name);
    if (!product) {
      out.damaged.push_back({name.substr(0, name.size() - kRecordSuffix.size()), product.error()});
    } else if (*product) {
      out.products.push_back(std::move(**product));
    }
  }
  return out;
}

errors::Result<std::vector<InstalledProduct>> InstalledProducts() { return TRY(ReadProductRecords()).products; }

errors::Result<std::vector<InstalledProduct>> RelatedInstalledProducts(std::string_view upgradeCode) {
  std::vector<InstalledProduct> related;
  if (!IsProductCode(upgradeCode)) return related;
  std::string wanted = CanonicalProductCode(upgradeCode);
  for (auto& product : TRY(InstalledProducts())) {
    if (CanonicalProductCode(product.upgradeCode) == wanted) related.push_back(std::move(product));
  }
  return related;
}

errors::Result<std::optional<InstalledProduct>> FindInstalledProduct(std::string_view productCode) {
  std::string wanted = CanonicalProductCode(productCode);
  if (!IsProductCode(productCode)) return std::optional<InstalledProduct>();
  ProductRecords records = TRY(ReadProductRecords());
  for (auto& product : records.products) {
    if (CanonicalProductCode(product.productCode) == wanted) return std::optional(std::move(product));
  }
  for (const auto& damaged : records.damaged) {
    if (damaged.productCode == wanted) return damaged.why;
  }
  return std::optional<InstalledProduct>();
}

errors::Result<void> RecordInstalledProduct(const InstalledProduct& product) {
  std::string name = TRY(recordName(product.productCode));
  if (!product.upgradeCode.empty() && !IsProductCode(product.upgradeCode)) {
    return errors::Errorf("%w: %q", ErrBadProductCode, product.upgradeCode);
  }
  UniqueFd folder = TRY(openProducts(true));
  AtomicWriteOptions options;
  options.mode = kRecordMode;
  return WriteFileAtomicAt(folder.get(), name, EncodeInstalledProduct(product), options);
}

errors::Result<void> ForgetInstalledProduct(std::string_view productCode) {
  std::string name = TRY(recordName(productCode));
  auto folder = openProducts(false);
  if (!folder) {
    if (errors::Is(folder.error(), ErrNotExist)) return errors::Ok();
    return folder.error();
  }
  if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return MakeSysError("unlink", name, errno);
  }
  return Sync(folder->get(), "products");
}

errors::Result<std::optional<std::string>> ReadInstallerJournal() {
  auto folder = OpenFolderNoFollow(TRY(installerFolder()));
  if (!folder) {
    if (errors::Is(folder.error(), ErrNotExist)) return std::optional<std::string>();
    return folder.error();
  }
  auto unreadable = [](const errors::Error& cause) { return errors::Errorf("%w: %w", ErrUnreadableJournal, cause); };
  auto file = OpenAt(folder->get(), kJournalName, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (errors::Is(file.error(), ErrNotExist)) return std::optional<std::string>();
    if (errors::Is(file.error(), ErrSymlink)) return unreadable(file.error());
    return file.error();
  }
  if (!TRY(Stat(file->get())).IsRegular()) return unreadable(errors::New("not a regular file"));
  auto bytes = ReadAll(file->get(), kMaxRecordBytes);
  if (!bytes && errors::Is(bytes.error(), ErrTooLarge)) return unreadable(bytes.error());
  return std::optional(TRY(std::move(bytes)));
}

errors::Result<std::filesystem::path> SetInstallerJournalAside() {
  const fs::path path = TRY(installerFolder());
  UniqueFd folder = TRY(OpenFolderNoFollow(path));
  const std::string random = TRY(SystemRandom16());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = std::string(kJournalName) + std::string(kJournalAsideInfix);
  for (int i = 0; i < 8; ++i) {
    const auto byte = static_cast<unsigned char>(random[static_cast<std::size_t>(i)]);
    name += kHex[byte >> 4];
    name += kHex[byte & 15];
  }
  // Whatever the journal is, it moves as it is: a link stays a link and
  // is never followed.
  if (::renameat2(folder.get(), std::string(kJournalName).c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    return MakeSysError("rename", std::string(kJournalName), errno);
  }
  TRY(Sync(folder.get(), "installer"));
  return path / name;
}

errors::Result<void> ClearInstallerLeftovers() {
  auto folder = OpenFolderNoFollow(TRY(installerFolder()));
  if (!folder) {
    if (errors::Is(folder.error(), ErrNotExist)) return errors::Ok();
    return folder.error();
  }
  std::vector<std::string> stale = TRY(ListFolderAt(folder->get(), "installer"));
  std::erase_if(stale, [](std::string_view name) {
    return !(name.ends_with(kTempSuffix) &&
             (name.starts_with(kJournalTempPrefix) || name.starts_with(busyMarkerTempPrefix())));
  });
  for (const auto& name : stale) {
    if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) return MakeSysError("unlink", name, errno);
  }
  return stale.empty() ? errors::Ok() : Sync(folder->get(), "installer");
}

errors::Result<void> WriteInstallerJournal(std::string_view bytes) {
  UniqueFd folder = TRY(MakeFoldersNoFollow(TRY(installerFolder()), kFolderMode));
  AtomicWriteOptions options;
  options.mode = kJournalMode;
  options.temp_prefix = std::string(kJournalTempPrefix);
  options.temp_suffix = std::string(kTempSuffix);
  return WriteFileAtomicAt(folder.get(), kJournalName, bytes, options);
}

errors::Result<void> ForgetInstallerJournal() {
  auto folder = OpenFolderNoFollow(TRY(installerFolder()));
  if (!folder) {
    if (errors::Is(folder.error(), ErrNotExist)) return errors::Ok();
    return folder.error();
  }
  std::string name(kJournalName);
  if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) return MakeSysError("unlink", name, errno);
  return Sync(folder->get(), "installer");
}

namespace {

// The busy lock's file may be opened by the installer's account alone: a
// shared lock needs no more than read access, so a file that another
// account may read lets that account hold the lock against every
// installation. Who is not the installer asks the marker instead, which
// the installer replaces with a fresh file, already locked, at each hold;
// a shared lock taken on the marker stops nobody, and one taken on a
// replaced marker is on a file nobody asks any more.
constexpr mode_t kBusyLockMode = 0600;
constexpr mode_t kBusyMarkerMode = 0644;
constexpr std::string_view kBusyGuardName = "._MSIExecute.guard";
// Replacing a lock file another account could open, and then finding the
// name taken by another installer's replacement, each repeat the open; more
// than a few rounds is not a race but a fault.
constexpr int kBusyLockRounds = 8;

bool installersOwn(const FileInfo& info) {
  return info.IsRegular() && info.uid == ::geteuid() && (info.mode & 077) == 0;
}

// Puts a fresh, empty file of the installer's own in place of a lock file
// that everybody could open (an older installer's). Installers that find
// such a file take turns on a guard of their own, and one replaces it only
// if the name still holds such a file: a replacement over a file another
// installer has already locked would let both run.
errors::Result<void> replaceForeignLockFile(int folder) {
  UniqueFd guard = TRY(OpenAt(folder, kBusyGuardName, O_RDWR | O_CREAT, kBusyLockMode));
  if (!installersOwn(TRY(Stat(guard.get())))) {
    return errors::Errorf("%s is not the installer's own file", std::string(kBusyGuardName));
  }
  TRY(LockRange(guard.get(), LockMode::kExclusive, 0, 0));
  auto named = StatAt(folder, kInstallerBusyLockName);
  if (!named || installersOwn(*named)) return errors::Ok();  // replaced meanwhile: open it again
  if (!named->IsRegular()) return errors::Errorf("%s is not a regular file", std::string(kInstallerBusyLockName));
  AtomicWriteOptions options;
  options.mode = kBusyLockMode;
  options.temp_prefix = "." + std::string(kInstallerBusyLockName) + "-";
  return WriteFileAtomicAt(folder, kInstallerBusyLockName, "", options);
}

// The marker of this hold: a new file, locked before it becomes readable
// by everyone and before its name is the marker's.
errors::Result<UniqueFd> publishBusyMarker(int folder) {
  AtomicWriteOptions options;
  options.temp_prefix = busyMarkerTempPrefix();
  options.temp_suffix = std::string(kTempSuffix);
  TempFile temp = TRY(CreateTempAt(folder, options));
  auto published = [&]() -> errors::Result<void> {
    TRY(TryLockRange(temp.fd.get(), LockMode::kExclusive, 0, 0));
    if (::fchmod(temp.fd.get(), kBusyMarkerMode) != 0) return MakeSysError("chmod", temp.name, errno);
    return ReplaceAt(folder, temp.name, kInstallerBusyMarkerName);
  }();
  if (!published) {
    (void)::unlinkat(folder, temp.name.c_str(), 0);
    return published.error();
  }
  return std::move(temp.fd);
}

}  // namespace

errors::Result<InstallerBusyLock> TryHoldInstallerBusy() {
  UniqueFd folder = TRY(MakeFoldersNoFollow(TRY(installerFolder()), kFolderMode));
  for (int round = 0; round < kBusyLockRounds; ++round) {
    UniqueFd file = TRY(OpenAt(folder.get(), kInstallerBusyLockName, O_RDWR | O_CREAT, kBusyLockMode));
    auto info = TRY(Stat(file.get()));
    if (!installersOwn(info)) {
      if (!info.IsRegular()) return errors::Errorf("%s is not a regular file", std::string(kInstallerBusyLockName));
      TRY(replaceForeignLockFile(folder.get()));
      continue;
    }
    if (auto locked = TryLockRange(file.get(), LockMode::kExclusive, 0, 0); !locked) {
      if (errors::Is(locked.error(), ErrLockHeld)) return errors::Errorf("%w: %w", ErrInstallerBusy, locked.error());
      return locked.error();
    }
    // Another installer may have replaced the file between the open and
    // the lock; the lock counts only on the file the name holds.
    auto named = StatAt(folder.get(), kInstallerBusyLockName);
    if (!named || named->id != info.id) continue;
    UniqueFd marker = TRY(publishBusyMarker(folder.get()));
    return InstallerBusyLock(std::move(file), std::move(marker));
  }
  return errors::Errorf("%s keeps being replaced", std::string(kInstallerBusyLockName));
}

errors::Result<bool> InstallerBusy() {
  auto folder = OpenFolderNoFollow(TRY(installerFolder()));
  if (!folder) {
    if (errors::Is(folder.error(), ErrNotExist)) return false;
    return folder.error();
  }
  // The installer asks its lock itself; an account that may not open it
  // asks the marker. Either is only tested: a shared lock would conflict
  // with the installer's exclusive one, and none is taken.
  auto file = OpenAt(folder->get(), kInstallerBusyLockName, O_RDONLY);
  if (!file && errors::Is(file.error(), ErrPermission)) {
    file = OpenAt(folder->get(), kInstallerBusyMarkerName, O_RDONLY);
  }
  if (!file) {
    if (errors::Is(file.error(), ErrNotExist)) return false;
    return file.error();
  }
  return LockHeldElsewhere(file->get(), LockMode::kShared, 0, 0);
}

}  // namespace platform
