// Whole-file replacement that readers see as old or new, never partial.
//
// WriteFileAtomic creates a temporary file beside the target (exclusive,
// owner-only from creation), writes the bytes, fsyncs, renames it over the
// target within the held folder and fsyncs the folder. A failure before the
// rename removes the temporary file and leaves the target as it was. The
// target's folder is opened without following links; the folder must exist.
// It does not guard against two writers racing: the last rename wins.
//
// Packages differ in how they name a temporary file, what they demand of it
// once created and what a failure leaves behind; they say so through the
// options, and may route each step through a table of their own, while the
// order of the steps stays here.
//
//   platform::AtomicWriteOptions options;
//   options.temp_prefix = ".state-";
//   TRY(platform::WriteFileAtomic(folder / "state.json", bytes, options));
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

// The steps of an atomic write; an empty member is the real call named.
struct AtomicWriteSteps {
  // Creates name in the held folder as a new file (never opening an
  // existing one: an error wrapping ErrExist), open for writing.
  // CreateExclusiveAt with the options' mode.
  std::function<errors::Result<UniqueFd>(int dirfd, std::string_view name)> create;
  // Judges the new file before anything is written to it; a refusal
  // removes it. Nothing by default.
  std::function<errors::Result<void>(int fd)> accept;
  std::function<errors::Result<void>(int fd, std::string_view bytes)> write;  // WriteAll
  std::function<errors::Result<void>(int fd)> sync;                           // Sync
  // Moves from_name over to_name and makes that durable. ReplaceAt.
  std::function<errors::Result<void>(int dirfd, std::string_view from_name, std::string_view to_name)> replace;
  // Removes the temporary name while fd (or -1 once it was closed) is still
  // open. unlinkat.
  std::function<errors::Result<void>(int dirfd, std::string_view name, int fd)> remove;
};

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // The temporary name is prefix + the random part + suffix.
  std::string temp_prefix = ".tmp-";
  std::string temp_suffix = ".tmp";
  enum class Digits {
    kHex,      // 32 lower-case hexadecimal digits of the 16 random bytes
    kDecimal,  // the first 8 random bytes as an unsigned decimal number
    kShortHex,  // 16 lower-case hexadecimal digits of the first 8 random bytes
  };
  Digits digits = Digits::kHex;
  // Names tried before giving up.
  int attempts = 100;
  // The failure when every name tried existed; empty: a create failure
  // wrapping ErrExist.
  std::optional<errors::Error> no_free_name;
  // The source of the 16 random bytes; empty uses getrandom(2).
  std::function<errors::Result<std::string>()> random16;

  // What a failed step leaves: by default the temporary file is removed on
  // every way out; kUntilFlushed removes it only until it was written and
  // flushed (a failed close or rename then leaves it in the folder).
  enum class Removal { kEveryFailure, kUntilFlushed };
  Removal removal = Removal::kEveryFailure;
  // Whether a failed removal is joined to the step's failure or ignored.
  bool report_removal_failure = true;

  AtomicWriteSteps steps;
};

errors::Result<void> WriteFileAtomic(const std::filesystem::path& target, std::string_view bytes,
                                     const AtomicWriteOptions& options = {});

// The same within a folder already held open; target_name is one component.
errors::Result<void> WriteFileAtomicAt(int dirfd, std::string_view target_name, std::string_view bytes,
                                       const AtomicWriteOptions& options = {});

// Creates a uniquely named temporary file in the held folder as
// WriteFileAtomic does (names, creation and acceptance by the options) and
// gives it open with its name, for callers that write, check and rename by
// their own steps.
struct TempFile {
  UniqueFd fd;
  std::string name;
};
errors::Result<TempFile> CreateTempAt(int dirfd, const AtomicWriteOptions& options = {});

// 16 bytes from the kernel's random source (getrandom(2)), for names and
// identifiers nobody may guess.
errors::Result<std::string> SystemRandom16();

}  // namespace platform
