// Stand-in realisation of interim_foundation.h on the platform file layer.
#include "appupdate/interim_foundation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/atomicwrite.h"
#include "platform/files.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/random.h"
#include "seam/strictjson/strictjson.h"

namespace appupdate {

namespace crypto = seam::crypto;

namespace {

namespace fs = std::filesystem;

// encode writes these texts and unmarshalTransaction matches against them, so changing one makes
// records already on disk unreadable. A value outside the enumeration gives "", which the reader
// refuses as malformed.
const char* stateText(TransactionState s) {
  switch (s) {
    case TransactionState::kVerified: return "verified";
    case TransactionState::kReplacing: return "replacing";
    case TransactionState::kInstalled: return "installed";
    case TransactionState::kAwaitingConfirmation: return "awaiting-confirmation";
    case TransactionState::kSucceeded: return "succeeded";
    case TransactionState::kFailed: return "failed";
  }
  return "";
}

// Optional members are left out while they hold their default, and unmarshalTransaction puts the
// same default back: a FailureCode of 0 is not written and reads as 0, while 5 is written as
// "failureCode": 5. The ordered object keeps the members in the order of assignment here.
std::string encode(const Transaction& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (t.ReplacementRequested) j["replacementRequested"] = true;
  if (t.FailureReported) j["failureReported"] = true;
  if (!t.FailureStage.empty()) j["failureStage"] = t.FailureStage;
  if (t.FailureCode != 0) j["failureCode"] = t.FailureCode;
  j["schemaVersion"] = t.SchemaVersion;
  j["transactionID"] = t.ID;
  j["installedVersion"] = t.InstalledVersion;
  j["targetVersion"] = t.TargetVersion;
  j["generation"] = t.Generation;
  j["artifactDigest"] = t.ArtifactDigest;
  j["artifactSignature"] = t.ArtifactSignature;
  j["artifactKind"] = t.ArtifactKind;
  j["stageFile"] = t.StageFile;
  j["state"] = stateText(t.State);
  if (t.RestartRequired) j["restartRequired"] = true;
  return j.dump(2);
}

// Judges the open descriptor rather than a path, so the answer holds for the very object the
// caller goes on to use, even if its name is exchanged meanwhile.
errors::Result<bool> ownerOnly(int fd) {
  auto info = TRY(platform::Stat(fd));
  auto entries = TRY(platform::AccessEntries(fd));
  return platform::IsOwnerOnly(info, entries, platform::CurrentOwner());
}

}  // namespace

// 16 random bytes become 32 hexadecimal digits.
errors::Result<std::string> transactionID() { return crypto::EncodeHex(TRY(crypto::RandomBytes(16))); }

// n counts encoded bytes, not characters: n = 32 requires exactly 64 digits.
bool isLowerHex(std::string_view text, std::size_t n) { return text.size() == 2 * n && crypto::IsLowerHex(text); }

// Accepts a folder that exists already, but checks access on the descriptor in either case, so one
// that is open to others is refused instead of being tightened.
errors::Result<void> makePrivateDirectory(const fs::path& path) {
  if (path.empty()) return errors::New("appupdate: update directory is empty");
  auto fd = TRY(platform::MakeFoldersNoFollow(path, 0700));
  if (!TRY(ownerOnly(fd.get()))) return errors::New("appupdate: existing update directory is not private");
  return errors::Ok();
}

errors::Result<void> createPrivateDirectory(const fs::path& path) {
  auto parent = TRY(platform::OpenFolderNoFollow(path.parent_path()));
  // Unlike makePrivateDirectory alone, mkdirat fails with EEXIST when the name is taken, so
  // success means that this call made the folder. Working relative to the held parent keeps the
  // parent from being exchanged between the open and the creation.
  if (::mkdirat(parent.get(), path.filename().c_str(), 0700) != 0) {
    return platform::MakeSysError("mkdir", path.string(), errno);
  }
  // Runs the privacy check on the result, since the mode passed to mkdirat does not by itself
  // prove who has access.
  return makePrivateDirectory(path);
}

errors::Result<platform::UniqueFd> createPrivateFile(const fs::path& path) {
  auto parent = TRY(platform::OpenFolderNoFollow(path.parent_path()));
  return platform::CreateExclusiveAt(parent.get(), path.filename().string(), 0600);
}

errors::Result<void> requirePrivateDirectory(const fs::path& path) {
  auto fd = TRY(platform::OpenFolderNoFollow(path));
  if (!TRY(ownerOnly(fd.get()))) return errors::New("appupdate: transaction directory is unsafe");
  return errors::Ok();
}

// Opens once and makes every check and the read on that descriptor, so the bytes returned come
// from the file that was checked. limit is expected to be non-negative, because it is converted to
// unsigned before the addition.
errors::Result<std::string> readPrivateRegularFile(const fs::path& path, std::int64_t limit) {
  auto fd = TRY(platform::OpenFileNoFollow(path, O_RDONLY));
  auto info = TRY(platform::Stat(fd.get()));
  // A link count above 1 means that the same content can be reached under another name, outside
  // the folder whose access was checked.
  if (!info.IsRegular() || info.links != 1) return errors::New("appupdate: update file is linked or not regular");
  if (!TRY(ownerOnly(fd.get()))) return errors::New("appupdate: update file is not private");
  // Asks for one byte more than allowed to tell a full file from an oversized one: with a limit of
  // 100, up to 101 bytes are requested, 100 are accepted and 101 are refused. Counting what was
  // read also catches a file that grew after Stat.
  auto bytes = TRY(platform::ReadAtMost(fd.get(), static_cast<std::uint64_t>(limit) + 1));
  if (static_cast<std::int64_t>(bytes.size()) > limit) {
    return errors::New("appupdate: transaction file exceeds its size limit");
  }
  return bytes;
}

// Members read with at() are required and throw when absent; those read with value() fall back to
// the default that encode leaves out. A wrong type throws in both forms, and the handler turns it
// into the same malformed-record error. Only the shape and the state are checked here, not the
// schema version, digest or signature.
errors::Result<Transaction> unmarshalTransaction(std::string_view bytes) {
  auto doc = TRY(strictjson::Read(bytes));
  const auto& j = doc.value;
  if (!j.is_object()) return errors::New("appupdate: malformed transaction record");
  Transaction t;
  try {
    t.ReplacementRequested = j.value("replacementRequested", false);
    t.FailureReported = j.value("failureReported", false);
    t.FailureStage = j.value("failureStage", "");
    t.FailureCode = j.value("failureCode", std::int64_t{0});
    t.SchemaVersion = j.at("schemaVersion").get<int>();
    t.ID = j.at("transactionID").get<std::string>();
    t.InstalledVersion = j.at("installedVersion").get<std::string>();
    t.TargetVersion = j.at("targetVersion").get<std::string>();
    t.Generation = j.at("generation").get<std::int64_t>();
    t.ArtifactDigest = j.at("artifactDigest").get<std::string>();
    t.ArtifactSignature = j.at("artifactSignature").get<std::string>();
    t.ArtifactKind = j.at("artifactKind").get<std::string>();
    t.StageFile = j.at("stageFile").get<std::string>();
    t.RestartRequired = j.value("restartRequired", false);
    const std::string state = j.at("state").get<std::string>();
    bool known = false;
    // Finds the state by comparing with stateText, so both directions share one spelling. A new
    // state has to be added to this list too, or records that carry it are refused.
    for (auto s : {TransactionState::kVerified, TransactionState::kReplacing, TransactionState::kInstalled,
                   TransactionState::kAwaitingConfirmation, TransactionState::kSucceeded, TransactionState::kFailed}) {
      if (state == stateText(s)) t.State = s, known = true;
    }
    if (!known) return errors::New("appupdate: malformed transaction record");
  } catch (const nlohmann::json::exception&) {
    return errors::New("appupdate: malformed transaction record");
  }
  return t;
}

errors::Result<void> writeTransactionRecord(const fs::path& folder, const Transaction& transaction) {
  auto fd = TRY(createPrivateFile(folder / "transaction.json"));
  TRY(platform::WriteAll(fd.get(), encode(transaction)));
  // Synced before the close so that success is reported only after the contents were flushed; the
  // close result is checked because a write error may surface there.
  TRY(platform::Sync(fd.get()));
  if (int err = fd.Close(); err != 0) return platform::MakeSysError("close", (folder / "transaction.json").string(), err);
  return errors::Ok();
}

// Serves a record that exists already, where writeTransactionRecord creates the first one. Going
// through the atomic writer avoids truncating the current record in place, which an interruption
// could leave half written.
errors::Result<void> replaceTransactionRecord(const fs::path& folder, const Transaction& transaction) {
  platform::AtomicWriteOptions options;
  options.temp_prefix = ".transaction-";
  return platform::WriteFileAtomic(folder / "transaction.json", encode(transaction), options);
}

}  // namespace appupdate
