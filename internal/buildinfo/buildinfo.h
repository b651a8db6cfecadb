// What the build fixed about this program: its version text, the module
// path that enters the page's method identifiers and the Windows version
// the Linux build reports as its own.
#pragma once

#include <string_view>

namespace buildinfo {

// The program's version text ("0.1.0"); the hub version of every release
// check and the installed version of the self-update.
extern const std::string_view Version;

// The module path whose text, with "/internal/<package>.<Type>.<Method>",
// names each bound method.
extern const std::string_view ModulePath;

// The Windows version (major.minor.build) the self-update compares with
// its releases' compatibility rules; Linux has none of its own.
extern const std::string_view WindowsVersion;

}  // namespace buildinfo
