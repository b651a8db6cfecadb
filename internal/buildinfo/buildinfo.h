// What the build fixed about this program: its version text and the module
// path that enters the page's method identifiers.
#pragma once

#include <string_view>

namespace buildinfo {

// The program's version text ("0.1.0"); the hub version of every release
// check and the installed version of the self-update.
extern const std::string_view Version;

// The module path whose text, with "/internal/<package>.<Type>.<Method>",
// names each bound method.
extern const std::string_view ModulePath;

}  // namespace buildinfo
