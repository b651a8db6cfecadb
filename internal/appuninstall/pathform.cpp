// The form of removal paths and the relations of their names.

#include <string>
#include <string_view>

#include "appuninstall/saferemove.h"
#include "appuninstall/saferemove_internal.h"
#include "pathclean/casefold.h"
#include "pathclean/pathclean.h"

namespace appuninstall {

namespace internal {

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string canonical(std::string_view path) { return pathclean::Clean(path); }

// Compares case-folded text at whole elements: "/d/Data/x" is within "/d/data" because '/' follows
// the match, while "/d/DataBackup" is not because 'b' does.
bool within(std::string_view p, std::string_view root) {
  const std::u32string path = pathclean::SimpleCaseFolded(p);
  std::u32string base = pathclean::SimpleCaseFolded(root);
  if (path == base) return true;
  // The root "/" becomes empty here, so the '/' that starts an absolute path satisfies the check
  // below.
  if (!base.empty() && base.back() == U'/') base.pop_back();
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == U'/';
}

bool related(std::string_view a, std::string_view b) { return within(a, b) || within(b, a); }

}  // namespace internal

// Looks at text only, and refuses a path that differs from its cleaned form, such as "/a/../b",
// instead of cleaning it.
errors::Result<void> checkRemovalPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos || !internal::isAbsolute(path) ||
      internal::canonical(path) != path) {
    return errors::Errorf("%w: %q", errPath, path);
  }
  if (path == "/") return errors::Errorf("%w: %q is a volume root", errPath, path);
  return errors::Ok();
}

}  // namespace appuninstall
