// Where a test machine's build of the window module keeps its version: a
// slot in its data, the marker followed by the version and zero bytes up to
// the slot's size, so that a release of any version is the same build with
// the slot rewritten (WriteModuleOfVersion in programmsi.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace programmsi {

inline constexpr std::string_view kVersionMarker = "QV-TESTMACHINE-VERSION:";
inline constexpr std::size_t kVersionSlotSize = 64;

}  // namespace programmsi
