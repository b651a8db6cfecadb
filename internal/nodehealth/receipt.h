// The observed-install receipt: a small file written when the onboarding
// installer has watched an install of Zevko complete, so that health can
// tell a Zevko installed here before from one of which nothing is known.
//
// The file is {"installedAt":"<UTC RFC 3339, whole seconds>"} and a line
// feed, owner-only from creation (0600), replaced atomically: concurrent
// writers each use their own temporary file and the last rename wins, and a
// reader sees the old or the new receipt, never part of one. The program
// never deletes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "context/context.h"
#include "seam/errors/errors.h"

namespace nodehealth {

struct InstallReceipt {
  std::string installedAt;
  friend bool operator==(const InstallReceipt&, const InstallReceipt&) = default;
};

inline constexpr std::string_view kReceiptPathVariable = "QUORVANTIDE_INSTALL_RECEIPT_PATH";

// QUORVANTIDE_INSTALL_RECEIPT_PATH when set and not empty, else
// "Quorvantide/zevko-install-receipt.json" in the roaming application-data
// folder.
errors::Result<std::filesystem::path> DefaultReceiptPath();

errors::Result<void> WriteInstallReceipt(const std::filesystem::path& path, const InstallReceipt& receipt);

// The receipt at path; nullopt when there is no file (or no path).
errors::Result<std::optional<InstallReceipt>> ReadInstallReceipt(const std::filesystem::path& path);

// Writes a receipt stamped with clock's time; a failure is also logged.
errors::Result<void> RecordInstall(const std::filesystem::path& path,
                                   const context::Clock& clock = *context::SystemClock());

}  // namespace nodehealth
