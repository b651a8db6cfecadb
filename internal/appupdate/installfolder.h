// The official installation's folder: "<Program Files>/Ostrevale/Quorvantide".
// Header-only, so that the static start-up can use it with the file layer
// alone.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/knownfolders.h"
#include "seam/errors/errors.h"

namespace appupdate {

inline constexpr std::array<std::string_view, 2> officialInstallSubfolders = {"Ostrevale", "Quorvantide"};

// That folder under this machine's Program Files.
inline errors::Result<std::string> OfficialInstallFolder() {
  auto folder = TRY(platform::GetKnownFolder(platform::KnownFolder::kProgramFiles));
  for (auto name : officialInstallSubfolders) folder /= name;
  return folder.string();
}

}  // namespace appupdate
