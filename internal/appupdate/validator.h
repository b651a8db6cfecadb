// Package-private: the release validator "catalog-validator.json", the
// per-user record that keeps the resolver from going back.
//
// The record is read strictly from a private regular file of the user and
// replaced whole by one rename of a private temporary file. An update runs
// under an exclusive lock on a lock file beside it, taken across the
// user's processes, and decides on the record as it stands at that moment,
// so a slower resolution never writes over a newer one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/atomicwrite.h"
#include "seam/errors/errors.h"

namespace appupdate {

struct catalogValidator {
  std::int64_t generation = 0;     // "generation", above 0
  std::string payloadSHA256;       // "payloadSHA256": 64 lower-case hex digits
  std::map<std::string, std::string> releases;  // "releases": identity to sha256 text

  friend bool operator==(const catalogValidator&, const catalogValidator&) = default;
};

// Two-space indentation, keys of "releases" in byte order, "releases" left
// out when empty.
std::string encodeValidator(const catalogValidator& validator);
// "appupdate: channel validator is malformed" for anything but a sound
// record.
errors::Result<catalogValidator> parseValidator(std::string_view bytes);

// nullopt when the file does not exist; any other failure reads
// "appupdate: read channel validator: %w".
errors::Result<std::optional<catalogValidator>> loadValidator(const std::filesystem::path& path);

// Checks the record as the file holds it now (nullopt: none yet) and gives
// the record to write; its error leaves the file as it is.
using ValidatorChange =
    std::function<errors::Result<catalogValidator>(const std::optional<catalogValidator>& current)>;

// Makes the file's folder private, takes the lock file, loads the record,
// applies change and saves its result, then lets the lock go. Failures of
// the local files read "%w: %v" with ErrUnsafeUpdateState and the cause;
// change's own error is returned unchanged. steps route the atomic write.
errors::Result<void> updateValidator(const std::filesystem::path& path, const ValidatorChange& change,
                                     const platform::AtomicWriteSteps& steps = {});

}  // namespace appupdate
