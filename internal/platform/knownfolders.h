// The machine's well-known folders, as one replaceable table.
//
// The logic asks for a folder by its Windows role; the Linux realisation
// answers with the host's place for it (Program Files is /opt, ProgramData
// is /var/lib, ...). Tests replace the process-wide table in-process with
// SetKnownFolders; binary-level tests move the machine-wide folders under a
// temporary root with the environment variable QUORVANTIDE_MACHINE_ROOT.
//
// A folder taken from the environment is a text that may hold ".." after
// a link; Windows gives its known folders clean, and callers join and
// compare them as text. Such a text is answered as the kernel reads it
// (KernelPath), so that no caller's cleaning makes it another folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

#include "seam/errors/errors.h"

namespace platform {

enum class KnownFolder {
  kRoamingAppData,   // per user, roaming application data
  // Per user: the account's own configuration folder, "<home>/.config" with
  // the home of the user database. No variable moves it, so a process
  // running elevated for that account (the updater) finds the same folder.
  kAccountConfig,
  kLocalAppData,     // per user, local application data
  kProgramFiles,     // Program Files (x64)
  kProgramData,      // machine-wide program data
  kCommonPrograms,   // machine-wide Start-menu programs
  kSystem,           // where the system programs (and our stand-ins) live
};

inline const errors::Error ErrFolderUnavailable = errors::New("platform: known folder unavailable");

using KnownFolderTable = std::function<errors::Result<std::filesystem::path>(KnownFolder)>;

// Where the machine-wide folders lie: QUORVANTIDE_MACHINE_ROOT when set,
// else "/". Other machine-wide places of the host (logind's session
// records) are taken below it too. An elevated process takes the variable
// only where root alone could have laid the folders out (also for a root
// still to be made, whose nearest existing folder must be one others
// cannot make names in); else it is refused with a sentence that names it
// (ErrFolderUnavailable), never replaced by "/". The answer is decided
// once per text of the variable and kept with the folder held for the
// life of the process.
errors::Result<std::filesystem::path> MachineRoot();

// "<home>/.config" of the account uid, its home from the user database;
// ErrFolderUnavailable for an unknown account or one without an absolute
// home.
errors::Result<std::filesystem::path> AccountConfigFolder(uid_t uid);

// The host's realisation of the table.
KnownFolderTable LinuxKnownFolders();

// The process-wide table; LinuxKnownFolders() unless a test replaced it.
errors::Result<std::filesystem::path> GetKnownFolder(KnownFolder folder);

// Replaces the process-wide table; gives the previous one.
KnownFolderTable SetKnownFolders(KnownFolderTable table);

}  // namespace platform
