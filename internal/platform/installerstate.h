// Windows Installer's machine state on a machine that has no Windows
// Installer: the installed products and the installer's busy lock, as files
// in MachineStateFolder("installer").
//
//   installer/products/{PRODUCT-CODE}.json   one record per installed product
//   installer/_MSIExecute                    locked while an installation runs
//                                            (the installer's account alone opens it)
//   installer/_MSIExecute.marker             readable by all, locked with it
//   installer/change.json                    the journal of a change under way
//
// Records are replaced atomically and readable by every user (the facade
// that lists related products runs unelevated); only the installer, which
// runs elevated, writes them. The busy lock is an open-file-description
// lock: it is held for as long as the installing process keeps it, and the
// system drops it when that process ends, so a crash never leaves the
// installer busy. No other account can take it or hold it off, as no other
// user can hold Windows Installer's mutex: its file is the installer's
// alone, and everyone else learns whether it is held from the marker,
// which each holder replaces with a file it locked first. A record that is
// not exactly what the installer writes is never guessed at: it is named
// as damaged (ErrCorruptProduct) and passed over.
//
//   auto busy = TRY(platform::TryHoldInstallerBusy());  // ErrInstallerBusy: 1618
//   TRY(platform::RecordInstalledProduct(product));
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace platform {

inline constexpr std::string_view kInstallerFacility = "installer";
inline constexpr std::string_view kInstallerBusyLockName = "_MSIExecute";
inline constexpr std::string_view kInstallerBusyMarkerName = "_MSIExecute.marker";
// INSTALLSTATE_DEFAULT: installed for the machine.
inline constexpr int kProductStateInstalled = 5;

inline const errors::Error ErrInstallerBusy = errors::New("platform: another installation is in progress");
inline const errors::Error ErrCorruptProduct = errors::New("platform: installed product record is corrupt");
inline const errors::Error ErrBadProductCode = errors::New("platform: not a product code");
// A journal is there but cannot be one the installer wrote: a link, not a
// regular file, larger than any journal.
inline const errors::Error ErrUnreadableJournal = errors::New("platform: the installer's journal is unreadable");

struct InstalledProduct {
  std::string productCode;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case
  std::string upgradeCode;  // the same form, or empty
  std::string productName;
  std::string manufacturer;  // the product property "Publisher"
  std::string version;
  std::string installLocation;  // may be empty
  int state = kProductStateInstalled;
  // The files the installation laid down, absolute, in the order written.
  std::vector<std::string> files;

  friend bool operator==(const InstalledProduct&, const InstalledProduct&) = default;
};

// Whether text is a product or upgrade code in braces (any letter case).
bool IsProductCode(std::string_view text);
// The code in upper case, the form records are kept under.
std::string CanonicalProductCode(std::string_view code);

// The records as they read: every readable one, ordered by product code,
// and apart from them the ones that are not exactly what the installer
// writes (a link, not a regular file, larger than any record, unparsable,
// naming another product; opened without blocking), each named by the
// product code of its file name with what was found (ErrCorruptProduct).
// A damaged record is left where it is, for the administrator, and stops
// no other product.
struct DamagedProductRecord {
  std::string productCode;  // upper case, from the record's name
  errors::Error why;
};
struct ProductRecords {
  std::vector<InstalledProduct> products;
  std::vector<DamagedProductRecord> damaged;
};
errors::Result<ProductRecords> ReadProductRecords();

// Every readable recorded product, ordered by product code (damaged
// records passed over).
errors::Result<std::vector<InstalledProduct>> InstalledProducts();
// The readable products whose upgrade code equals upgradeCode (letter case
// ignored), ordered by product code.
errors::Result<std::vector<InstalledProduct>> RelatedInstalledProducts(std::string_view upgradeCode);
// The product's record; a damaged record of that very product is its
// error (ErrCorruptProduct, saying what was found).
errors::Result<std::optional<InstalledProduct>> FindInstalledProduct(std::string_view productCode);
// Creates or replaces the record of product.productCode.
errors::Result<void> RecordInstalledProduct(const InstalledProduct& product);
// Removes the record; an absent record is no error.
errors::Result<void> ForgetInstalledProduct(std::string_view productCode);

// The exact bytes of a record, and their strict reading.
std::string EncodeInstalledProduct(const InstalledProduct& product);
errors::Result<InstalledProduct> ParseInstalledProduct(std::string_view bytes);

// The journal of the change the installer is making (its rollback
// information): written before the change touches the machine, replaced
// atomically as it goes, removed when it is done, so that the next
// installation finds what a killed one left half done. Its bytes are the
// installer's own; only the installer (root) reads or writes it. No
// journal is nullopt; one that is a link, not a regular file or larger
// than any journal is ErrUnreadableJournal.
errors::Result<std::optional<std::string>> ReadInstallerJournal();
errors::Result<void> WriteInstallerJournal(std::string_view bytes);
// Removes the journal; an absent one is no error.
errors::Result<void> ForgetInstallerJournal();
// Moves the journal, whatever it is (a link stays a link), aside in its
// folder as "change.json.unreadable-<16 hexadecimal digits>", kept for the
// administrator, and gives where it now lies.
errors::Result<std::filesystem::path> SetInstallerJournalAside();
// Removes the temporary files that a killed installer left of a journal's
// or a busy marker's replacement. For the holder of the busy lock only.
errors::Result<void> ClearInstallerLeftovers();

// Holds the installer's busy lock, and the marker that shows it to every
// account, until destroyed.
class InstallerBusyLock {
 public:
  InstallerBusyLock(UniqueFd fd, UniqueFd marker) : fd_(std::move(fd)), marker_(std::move(marker)) {}
  InstallerBusyLock(InstallerBusyLock&&) = default;
  InstallerBusyLock& operator=(InstallerBusyLock&&) = default;

 private:
  UniqueFd fd_;
  UniqueFd marker_;
};

// Takes the busy lock, creating its file (mode 0600) when missing and
// replacing one that another account could open; held elsewhere gives
// ErrInstallerBusy (which also wraps ErrLockHeld).
errors::Result<InstallerBusyLock> TryHoldInstallerBusy();
// Whether an installation holds the lock now, asked of the lock by the
// installer's account and of the marker by any other, without taking a
// lock; no lock file means not busy.
errors::Result<bool> InstallerBusy();

}  // namespace platform
