/*
 * Writes the hub's records as JSON text. Marshal is the outer step: it converts the whole
 * snapshot, which converts the Zevko row and each app row, and these convert their actions. The
 * JSON type keeps keys in the order they are first assigned, so the order of the statements is the
 * order of the output.
 */
#include "producthub/records.h"

namespace producthub {

using Json = nlohmann::ordered_json;

// Every flag is written, false ones included, so a reader finds the same keys in each row.
Json ToJSON(const ActionAvailability& a) {
  Json out = Json::object();
  out["install"] = a.Install;
  out["repair"] = a.Repair;
  out["open"] = a.Open;
  out["update"] = a.Update;
  out["checkForUpdates"] = a.CheckForUpdates;
  out["uninstall"] = a.Uninstall;
  out["retry"] = a.Retry;
  out["cancel"] = a.Cancel;
  out["refresh"] = a.Refresh;
  return out;
}

Json ToJSON(const ZevkoSnapshot& r) {
  Json out = Json::object();
  out["productId"] = r.ProductID;
  out["state"] = r.State;
  out["truth"] = r.Truth;
  out["installation"] = r.Installation;
  out["update"] = r.Update;
  out["operation"] = r.Operation;
  out["installedVersion"] = r.InstalledVersion;
  out["availableVersion"] = r.AvailableVersion;
  out["actions"] = ToJSON(r.Actions);
  out["operationPhase"] = r.OperationPhase;
  out["updatePhase"] = r.UpdatePhase;
  out["uninstallPhase"] = r.UninstallPhase;
  out["uninstallOutcome"] = r.UninstallOutcome;
  out["uninstallReason"] = r.UninstallReason;
  out["uninstallRetrySafe"] = r.UninstallRetrySafe;
  out["operationStatus"] = r.OperationStatus;
  out["failedPhase"] = r.FailedPhase;
  out["failureKind"] = r.FailureKind;
  out["retrySafe"] = r.RetrySafe;
  out["softwareChanged"] = r.SoftwareChanged;
  out["editorOpened"] = r.EditorOpened;
  out["reason"] = r.Reason;
  out["checkedAt"] = r.CheckedAt;
  return out;
}

Json ToJSON(const AppSnapshot& r) {
  Json out = Json::object();
  out["productId"] = r.ProductID;
  out["displayName"] = r.DisplayName;
  out["offered"] = r.Offered;
  out["state"] = r.State;
  out["truth"] = r.Truth;
  out["installation"] = r.Installation;
  out["update"] = r.Update;
  out["operation"] = r.Operation;
  out["installedVersion"] = r.InstalledVersion;
  out["availableVersion"] = r.AvailableVersion;
  out["latestCheck"] = r.LatestCheck;
  out["busy"] = r.Busy;
  out["busyHolder"] = r.BusyHolder;
  out["failureKind"] = r.FailureKind;
  out["retrySafe"] = r.RetrySafe;
  out["actions"] = ToJSON(r.Actions);
  // Started as an object because a default Json value is null; a row without extras then gives {}
  // and not null.
  Json extras = Json::object();
  for (const auto& [key, value] : r.Extras) extras[key] = value;  // std::map: ascending byte order
  out["extras"] = std::move(extras);
  out["message"] = r.Message;
  out["checkedAt"] = r.CheckedAt;
  return out;
}

Json ToJSON(const Snapshot& s) {
  Json out = Json::object();
  out["platform"] = s.Platform;
  out["zevko"] = ToJSON(s.Zevko);
  Json apps = Json::object();
  // Each row is filed under its map key; the row's own productId is written inside it and is not
  // compared with the key.
  for (const auto& [id, row] : s.Apps) apps[id] = ToJSON(row);
  out["apps"] = std::move(apps);
  out["actionError"] = s.ActionError;
  return out;
}

std::string Marshal(const Snapshot& snapshot) {
  // An indent of -1 gives one compact line, and false leaves non-ASCII characters as UTF-8 instead
  // of escaping them. With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the
  // default handler would throw.
  return ToJSON(snapshot).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace producthub
