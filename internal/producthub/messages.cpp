/*
 * Turns a failure kind into the sentence shown to the user. AppFailureMessage first settles the
 * cases with fixed sentences, then picks a template from the table and lets Fill put the names in.
 * AppMessage only forwards to it, so both give the same text.
 */
#include "producthub/messages.h"

#include <map>

#include "producthub/records.h"

namespace producthub {
namespace {

constexpr std::string_view kAnotherOperationBusy =
    "Another install or update is in progress. Wait for it to finish, then try again.";
constexpr std::string_view kUnnamedUnavailable = "This app is not available in this version of Quorvantide.";

// appFailureCopy: built once, never changed.
const std::map<std::string_view, std::string_view>& appFailureCopy() {
  // The keys and templates are views, so the text behind them must live as long as the program, as
  // string literals do. A template may use a placeholder more than once, or not at all.
  static const std::map<std::string_view, std::string_view> copy = {
      {kFailureAppBusy, "Close {App}, then select Try again."},
      {kFailureOperationBusy,
       "{Holder} is being installed, updated, or changed. Wait for it to finish, then try again."},
      {kFailureAuthorizationFailed,
       "Administrator approval was not given. {App} was not changed. Try again when you are ready."},
      {kFailureCatalogFailed,
       "Quorvantide could not verify the {App} release. Check the network connection, then try again."},
      {kFailureHubTooOld, "This {App} release needs a newer Quorvantide. Update Quorvantide, then try again."},
      {kFailureInstallationFailed, "{App} could not be installed. Try again."},
      {kFailureVersionMismatch, "{App} reports a different version than the release that was installed. Try again."},
      {kFailureContractMismatch,
       "This version of {App} does not work with this version of Quorvantide. Update Quorvantide or {App}."},
      {kFailureRecoveryNeeded, "{App} is not installed correctly. Select Repair to install it again."},
      {kFailureVerificationFailed, "Quorvantide could not verify {App}. Select Repair to install it again."},
      {kFailureStartupFailed, "{App} could not open. Try again."},
      {kFailureUpdateFailed, "{App} could not be updated. Try again."},
      {kFailureReleaseChanged,
       "A newer {App} release was published during the update. {App} was not changed. Check for updates, then "
       "try again."},
      {kFailureUninstallFailed, "{App} could not be removed. Try again."},
      {kFailureUninstallIncomplete,
       "{App} was not fully removed. Some {App} files remain on this computer. Try again to finish."},
      {kFailurePurgeProtected,
       "{App} was not removed. Quorvantide could not confirm that removing the {App} data keeps the {App} backups "
       "safe. Remove {App} and keep its data, or move the backup location."},
      {kFailureUnavailable, "{App} is not available in this version of Quorvantide."},
      {kFailureActionUnavailable, "This action is not available for {App}."},
      {kFailureUnknown, "Something went wrong with {App}. Try again."},
  };
  return copy;
}

// One pass from left to right: inserted text is never searched again.
std::string Fill(std::string_view text, std::string_view app, std::string_view holder) {
  static constexpr std::string_view kApp = "{App}";
  static constexpr std::string_view kHolder = "{Holder}";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Only the position in the template moves on, by the placeholder's length and not the name's.
    // With app "Saxel", "Close {App}, then" copies "Close ", adds "Saxel", skips five characters
    // and goes on at the comma.
    if (text.substr(i).starts_with(kApp)) {
      out += app;
      i += kApp.size();
    } else if (text.substr(i).starts_with(kHolder)) {
      out += holder;
      i += kHolder.size();
    } else {
      // A brace that starts neither placeholder is copied like any other character.
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::string AppFailureMessage(std::string_view kind, std::string_view app, std::string_view holder) {
  if (kind.empty()) return "";
  // Must come before the lookup: the template begins with the holder, and an empty one would leave
  // a sentence without a subject.
  if (kind == kFailureOperationBusy && holder.empty()) return std::string(kAnotherOperationBusy);
  const auto& copy = appFailureCopy();
  auto found = copy.find(kind);
  // The fallback uses at(), which throws if the key is absent, so the "unknown" entry must stay in
  // the table.
  std::string_view text = found != copy.end() ? found->second : copy.at(kFailureUnknown);
  if (app.empty()) {
    // Tested on the kind asked for, not on the template found. An unlisted kind without an app
    // name therefore gives "Something went wrong with the app. Try again."
    if (kind == kFailureUnavailable) return std::string(kUnnamedUnavailable);
    app = "the app";
  }
  return Fill(text, app, holder);
}

std::string AppMessage(std::string_view kind, std::string_view app, std::string_view holder) {
  return AppFailureMessage(kind, app, holder);
}

}  // namespace producthub
