// Reported locations on this host are POSIX paths, so an "abspath" status
// extra also takes the host's absolute form; without it an app here could
// never report a location that a purge must leave alone.
#include "appdescriptor/detail.h"

namespace appdescriptor::detail {

bool IsHostAbsolutePath(std::string_view s) { return !s.empty() && s.front() == '/'; }

}  // namespace appdescriptor::detail
