// A file's security as Windows describes it: an owner SID and an access
// list of typed entries with access masks and inheritance flags.
//
// Packages judge a file by the rules their Windows counterparts apply to a
// security descriptor; this is the one place where Linux ownership, mode
// bits and POSIX ACLs become that form:
// - the owner is the file's uid as a SID (identity.h: uid 0 is LocalSystem);
// - the access list holds one access-allowed entry per class of the mode
//   bits or entry of the POSIX access ACL that grants anything: the owner,
//   named users, the owning group and named groups ("S-1-22-2-<gid>"), the
//   other class as Everyone; named entries and the owning group are bounded
//   by the ACL mask;
// - a folder's default ACL becomes inherit-only entries (object and
//   container inherit), its owner and owning group entries as CREATOR
//   OWNER and CREATOR GROUP; a folder without one is protected from
//   inheritance, as is every file;
// - an NFSv4 ACL says more than these can show and appears as one object
//   entry (type 5), which rules that follow Windows cannot judge.
// Linux never yields deny entries, a missing or a null access list; the
// form holds them so that rules can be tested on what Windows produces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "seam/errors/errors.h"

namespace platform {

// Rights of a Windows access mask, as far as Linux permissions map onto them.
inline constexpr std::uint32_t kRightReadData = 0x1;         // FILE_READ_DATA, FILE_LIST_DIRECTORY
inline constexpr std::uint32_t kRightWriteData = 0x2;        // FILE_WRITE_DATA, FILE_ADD_FILE
inline constexpr std::uint32_t kRightAppendData = 0x4;       // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
inline constexpr std::uint32_t kRightReadEA = 0x8;           // FILE_READ_EA
inline constexpr std::uint32_t kRightWriteEA = 0x10;         // FILE_WRITE_EA
inline constexpr std::uint32_t kRightExecute = 0x20;         // FILE_EXECUTE, FILE_TRAVERSE
inline constexpr std::uint32_t kRightDeleteChild = 0x40;     // FILE_DELETE_CHILD
inline constexpr std::uint32_t kRightReadAttributes = 0x80;  // FILE_READ_ATTRIBUTES
inline constexpr std::uint32_t kRightWriteAttributes = 0x100;

// Entry types and flags of an access list.
inline constexpr std::uint8_t kAccessAllowedEntry = 0;
inline constexpr std::uint8_t kAccessDeniedEntry = 1;
inline constexpr std::uint8_t kAccessAllowedObjectEntry = 5;
inline constexpr std::uint8_t kObjectInheritFlag = 0x1;
inline constexpr std::uint8_t kContainerInheritFlag = 0x2;
inline constexpr std::uint8_t kInheritOnlyFlag = 0x8;

// SE_DACL_PROTECTED: the access list inherits nothing from the parent.
inline constexpr std::uint16_t kDACLProtectedControl = 0x1000;

struct SecurityEntry {
  std::uint8_t type = kAccessAllowedEntry;
  std::uint8_t flags = 0;
  std::string sid;
  std::uint32_t mask = 0;
  friend bool operator==(const SecurityEntry&, const SecurityEntry&) = default;
};

struct FileSecurity {
  std::string owner;  // empty: no owner
  enum class DACL {
    kPresent,  // the entries below
    kAbsent,   // no access list at all
    kNull,     // a null access list, which grants everyone everything
  };
  DACL dacl_kind = DACL::kPresent;
  std::vector<SecurityEntry> dacl;
  std::uint16_t control = 0;
};

// The security of an open file or folder (O_PATH descriptors too).
errors::Result<FileSecurity> SecurityOf(int fd);

// How the access list of a file is read from Linux.
enum class AccessListForm {
  // As above: what each entry grants after the ACL mask, a default ACL as
  // inherit-only entries, an NFSv4 ACL as an object entry.
  kGranted,
  // The access ACL alone, each entry it names by what it names: the owner,
  // owning group and other classes when their own bits grant anything, and
  // every named user or group whatever it or the mask grants. No default
  // ACL is read, no NFSv4 ACL is marked, and a link (opened by O_PATH) has
  // no list to read: its entries are empty.
  kEveryNamedEntry,
};
errors::Result<FileSecurity> SecurityOf(int fd, AccessListForm form);

// The access-allowed entries of an access list in order, and whether the
// list could be judged at all: no list or a null one cannot (it grants
// everyone everything), nor one holding an object, compound or callback
// entry (type above 3). Deny, audit and alarm entries are skipped;
// inherit-only entries count only when asked for.
struct AllowedEntry {
  std::string sid;
  std::uint32_t mask = 0;
  friend bool operator==(const AllowedEntry&, const AllowedEntry&) = default;
};
struct AllowedEntries {
  std::vector<AllowedEntry> entries;
  bool judged = false;
};
AllowedEntries AllowedEntriesOf(const FileSecurity& security, bool include_inherit_only);

}  // namespace platform
