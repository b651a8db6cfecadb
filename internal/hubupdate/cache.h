// Package-private: the channel high-water cache "catalog-check.json".
//
// One JSON object {"channels": {<signed channel>: <mark>}}, read only from a
// private regular file of the user and replaced whole through an owner-only
// temporary file and one rename, so a reader sees the old or the new file.
// validatorCacheMu serialises loads and saves within the process; nothing
// coordinates two processes. A load with an empty path fails: without a
// file there is no rollback protection, so the check must fail closed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hubupdate/formats.h"

namespace hubupdate {

// The channel's mark, nullopt when the file or the entry does not exist.
errors::Result<std::optional<CachedValidator>> loadCachedValidatorStrict(const std::string& path,
                                                                        std::string_view channel);
errors::Result<std::optional<CachedValidator>> loadCachedValidatorUnlocked(const std::string& path,
                                                                          std::string_view channel);
// The channel's mark within cache file bytes (the work of a load after the
// file was read).
errors::Result<std::optional<CachedValidator>> parseCachedValidator(std::string_view bytes,
                                                                   std::string_view channel);

errors::Result<void> saveCachedValidator(const std::string& path, std::string_view channel,
                                         const CachedValidator& mark);

// The high-water rules for a new mark against the existing one, in order:
// ErrGenerationRegression, ErrValidatorConflict (same generation, another
// release), the comparison's own error for a version that is not valid,
// ErrVersionRegression, ErrValidatorConflict (same version, another
// digest). An empty field of the existing mark never blocks. The one place
// of these rules: the checker applies them to a resolved release too.
errors::Result<void> checkHighWater(const CachedValidator& existing, const CachedValidator& next);

// The file's exact bytes: two-space indentation, channels in byte order,
// entry keys in record order, no line end after the last "}".
std::string encodeCachedValidatorStore(const std::map<std::string, CachedValidator>& channels);

}  // namespace hubupdate
