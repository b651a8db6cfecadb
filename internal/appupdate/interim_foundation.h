// Stand-ins for the self-update's shared record, offer and private-file
// primitives, just enough for the download to build and be tested on real
// folders until the package's own versions are merged; then this file and
// its source go and the download includes those.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace appupdate {

inline const errors::Error ErrUnsafeUpdateState = errors::New("appupdate: local update state is unsafe or unavailable");
inline const errors::Error ErrArtifactUntrusted = errors::New("appupdate: downloaded artifact is not trusted");

inline constexpr std::int64_t maximumUpdateBytes = std::int64_t{1} << 32;

struct ResolvedRelease {
  std::int64_t Generation = 0;
  std::string Version;
  std::string URL;
  std::string Digest;
  std::string Signature;
  std::string Kind;
  std::int64_t Size = 0;
  std::string ReleaseNotesURL;
  std::string Signer;  // 32 bytes
};

enum class TransactionState { kVerified, kReplacing, kInstalled, kAwaitingConfirmation, kSucceeded, kFailed };

struct Transaction {
  bool ReplacementRequested = false;
  bool FailureReported = false;
  std::string FailureStage;
  std::int64_t FailureCode = 0;
  int SchemaVersion = 0;
  std::string ID;
  std::string InstalledVersion;
  std::string TargetVersion;
  std::int64_t Generation = 0;
  std::string ArtifactDigest;
  std::string ArtifactSignature;
  std::string ArtifactKind;
  std::string StageFile;
  TransactionState State = TransactionState::kVerified;
  bool RestartRequired = false;
};

errors::Result<std::string> transactionID();
bool isLowerHex(std::string_view text, std::size_t n);
errors::Result<void> makePrivateDirectory(const std::filesystem::path& path);
errors::Result<void> createPrivateDirectory(const std::filesystem::path& path);
errors::Result<platform::UniqueFd> createPrivateFile(const std::filesystem::path& path);
errors::Result<void> requirePrivateDirectory(const std::filesystem::path& path);
errors::Result<std::string> readPrivateRegularFile(const std::filesystem::path& path, std::int64_t limit);
errors::Result<Transaction> unmarshalTransaction(std::string_view bytes);
errors::Result<void> writeTransactionRecord(const std::filesystem::path& folder, const Transaction& transaction);
errors::Result<void> replaceTransactionRecord(const std::filesystem::path& folder, const Transaction& transaction);

}  // namespace appupdate
