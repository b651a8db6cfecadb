/*
 * Takes over the outcome of an update from a record that only administrators can change.
 * readElevatedRecord opens "<id>.json" under the state root, checks file type, owner and access
 * list, and returns its bytes. adoptElevatedOutcome parses them, requires them to describe the
 * same transaction and copies just the outcome into the caller's record. Any failure gives that
 * record back unchanged with an error.
 */
#include "appupdate/elevatedrecord.h"

#include <fcntl.h>

#include "appupdate/privatefiles.h"
#include "appupdate/privatesecurity.h"
#include "appupdate/updateerrors.h"
#include "platform/files.h"
#include "platform/filesecurity.h"
#include "platform/knownfolders.h"
#include "platform/syserror.h"

namespace appupdate {

namespace fs = std::filesystem;

errors::Result<fs::path> DefaultElevatedStateRoot() {
  auto data = platform::GetKnownFolder(platform::KnownFolder::kProgramData);
  if (!data || data->empty() || data->is_relative()) return errors::New("appupdate: ProgramData path is unavailable");
  return data->lexically_normal() / "Ostrevale" / "Quorvantide" / "updates";
}

errors::Result<std::optional<std::string>> readElevatedRecord(const fs::path& root, std::string_view id) {
  // The identifier becomes a file name, so allowing only hexadecimal digits keeps path separators
  // and ".." out of it.
  if (root.empty() || !isLowerHex(id, 16)) return errors::New("appupdate: invalid elevated record identity");
  // O_NONBLOCK keeps the open from hanging on a named pipe in the record's place.
  auto opened = platform::OpenNoFollow(root / (std::string(id) + ".json"), O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (errors::Is(opened.error(), platform::ErrNotExist)) return std::optional<std::string>();
    // A link in the record's place is what Windows opens as a reparse point.
    if (errors::Is(opened.error(), platform::ErrSymlink)) {
      return errors::Errorf("%w: elevated record is not a regular file", errElevatedStateUnsafe);
    }
    return opened.error();
  }
  platform::UniqueFd file = std::move(*opened);
  // All checks use the open descriptor, so they apply to the very file that is read below, even if
  // the name is replaced meanwhile.
  const platform::PrivateFileCalls table = platform::CurrentPrivateFileCalls();
  auto info = table.fileInfo(file.get());
  if (!info) return info.error();
  if (info->links != 1 || !info->IsRegular()) {
    return errors::Errorf("%w: elevated record is not a regular file", errElevatedStateUnsafe);
  }
  auto security = table.security(file.get(), platform::AccessListForm::kGranted);
  if (!security) return security.error();
  if ((security->control & platform::kDACLProtectedControl) == 0) {
    return errors::Errorf("%w: elevated record DACL is not protected", errElevatedStateUnsafe);
  }
  if (!sidIn(trustedStateOwners(), security->owner)) {
    return errors::Errorf("%w: elevated record is not owned by an administrator", errElevatedStateUnsafe);
  }
  if (!adminOnlySecurityOK(*security)) {
    return errors::Errorf("%w: elevated record can be changed by a non-administrator", errElevatedStateUnsafe);
  }
  // Reading one byte past the limit tells a record of exactly the limit from a longer one.
  std::string bytes = TRY(platform::ReadAtMost(file.get(), elevatedRecordLimit + 1));
  if (bytes.size() > elevatedRecordLimit) return errors::New("appupdate: elevated record is too large");
  return std::optional<std::string>(std::move(bytes));
}

Adoption adoptElevatedOutcome(const fs::path& root, const Transaction& record) {
  auto read = readElevatedRecord(root, record.id);
  if (!read) return {record, errors::Errorf("%w: %v", ErrUnsafeUpdateState, read.error())};
  if (!*read) return {record, ErrUpdateResultMissing};
  Transaction result;
  if (!unmarshalStrict(**read, result)) return {record, ErrUpdateResultInvalid};
  bool same = result.schemaVersion == record.schemaVersion && result.id == record.id &&
              result.installedVersion == record.installedVersion && result.targetVersion == record.targetVersion &&
              result.generation == record.generation && result.artifactDigest == record.artifactDigest &&
              result.artifactKind == record.artifactKind;
  bool adoptable = result.state == stateFailed || result.state == stateInstalled || result.state == stateReplacing ||
                   result.state == stateAwaitingConfirmation;
  if (!same || !adoptable) return {record, ErrUpdateResultInvalid};
  // Starts from the caller's record, so its identity and local flags stay and only the four
  // outcome fields below come from the elevated one.
  Transaction adopted = record;
  adopted.state = result.state;
  adopted.restartRequired = result.restartRequired;
  adopted.failureStage = result.failureStage;
  adopted.failureCode = result.failureCode;
  return {adopted, std::nullopt};
}

}  // namespace appupdate
