// Which signed-in desktop user holds a transaction. The updater runs as
// root, so its own folders say nothing about where the transaction lies:
// it looks through the users of the running desktop sessions (uid and
// roaming folder as the session's account has them, never from the
// updater's environment) for the one whose transactions folder holds the
// identifier.
//
//   auto profiles = TRY(platformsteps::LogindDesktopProfiles("/run/systemd/sessions"));
//   auto root = TRY(platformsteps::SelectTransactionRoot(profiles, id));
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seam/errors/errors.h"

namespace platformsteps {

inline const errors::Error ErrTransactionUnavailable =
    errors::New("quorvantide-updater: desktop user transaction is unavailable");

// One distinct signed-in desktop user.
struct DesktopProfile {
  uid_t uid = 0;
  gid_t gid = 0;
  // The cleaned absolute path of the user's roaming application-data
  // folder.
  std::filesystem::path roaming;
  // What the program started in the session gets as its environment
  // ("NAME=value"): HOME, USER, a fixed PATH, XDG_RUNTIME_DIR and the
  // session's display.
  std::vector<std::string> environment{};
};

struct TransactionRoot {
  std::filesystem::path transactions;
  uid_t owner = 0;
};

// The users of the graphical user sessions that logind records in
// sessionsDir (one "KEY=value" file per session), in the order of the
// session names; a user of several sessions once. A session that is no
// user's graphical session, or whose account has no absolute home folder,
// is skipped. None left: ErrTransactionUnavailable.
errors::Result<std::vector<DesktopProfile>> LogindDesktopProfiles(const std::filesystem::path& sessionsDir);

// Where logind keeps its session records: /run/systemd/sessions of the
// machine (platform::MachineRoot).
errors::Result<std::filesystem::path> LogindSessionsFolder();

// The account's profile from the user database (roaming folder
// "<home>/.config", the environment without a display); nullopt for an
// account it does not know or without an absolute home.
std::optional<DesktopProfile> AccountProfile(uid_t uid);

// Whom the program is started for when no signed-in user was found to hold
// the transaction: the user pkexec names in pkexecUid (its PKEXEC_UID), as
// that user's session has it when there is one. None named, root, or an
// unknown account: ErrNoDesktopUser.
inline const errors::Error ErrNoDesktopUser =
    errors::New("quorvantide-updater: no desktop user to start Quorvantide for");
errors::Result<DesktopProfile> PkexecDesktopUser(const std::vector<DesktopProfile>& sessions, const char* pkexecUid);

// The profiles a transaction is looked for in: only that of the account
// that asked for the updater (platform::AskingAccount: the updater's
// parent when it is the account the prompt names), from sessions when it
// is signed in, else from the user database, so that another signed-in
// account's copy of the identifier counts for nothing. None when the asker
// is unknown or root: a parent that ended before it was read left the
// updater to whoever adopted it (init, or another account's subreaper),
// and the program never runs as root; scanning every profile instead would
// let any signed-in account decide.
std::vector<DesktopProfile> AskersProfiles(const std::vector<DesktopProfile>& sessions, std::optional<uid_t> asking);

// The transactions folder (roaming, "Ostrevale", "Quorvantide", "updates",
// "transactions") of the one profile whose folder holds
// "<id>/transaction.json" as a regular file, reached without following a
// link (a link there, at the file or a folder below the roaming folder,
// counts as none), the roaming folder resolved
// by the rule of the user's folders as its account
// (appupdate::resolveAccountFolder; a profile whose folder fails it is
// passed over), so the path given holds no link. An id that is
// not 32 lower-case hexadecimal digits touches no path. No match:
// ErrTransactionUnavailable; matches in two folders that differ (ignoring
// case): "quorvantide-updater: transaction exists in multiple desktop
// profiles".
errors::Result<TransactionRoot> SelectTransactionRoot(const std::vector<DesktopProfile>& profiles, std::string_view id);

}  // namespace platformsteps
