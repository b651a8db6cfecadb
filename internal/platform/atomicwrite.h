// Whole-file replacement that readers see as old or new, never partial.
//
// WriteFileAtomic creates a temporary file beside the target (exclusive,
// owner-only from creation), writes the bytes, fsyncs, renames it over the
// target within the held folder and fsyncs the folder. A failure before the
// rename removes the temporary file and leaves the target as it was. The
// target's folder is opened without following links; the folder must exist.
// It does not guard against two writers racing: the last rename wins.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // The temporary name is prefix + 32 lower-case hexadecimal digits of 16
  // random bytes + suffix.
  std::string temp_prefix = ".tmp-";
  std::string temp_suffix = ".tmp";
  // Names tried before giving up with ErrExist.
  int attempts = 100;
  // The source of the 16 random bytes; empty uses getrandom(2).
  std::function<errors::Result<std::string>()> random16;
};

errors::Result<void> WriteFileAtomic(const std::filesystem::path& target, std::string_view bytes,
                                     const AtomicWriteOptions& options = {});

// The same within a folder already held open; target_name is one component.
errors::Result<void> WriteFileAtomicAt(int dirfd, std::string_view target_name, std::string_view bytes,
                                       const AtomicWriteOptions& options = {});

// Creates a uniquely named temporary file in the held folder as
// WriteFileAtomic does and gives it open with its name, for callers that
// write, check and rename by their own steps.
struct TempFile {
  UniqueFd fd;
  std::string name;
};
errors::Result<TempFile> CreateTempAt(int dirfd, const AtomicWriteOptions& options = {});

}  // namespace platform
