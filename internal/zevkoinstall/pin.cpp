// The form of a pin, checked before anything is resolved or downloaded.
#include <re2/re2.h>

#include "zevkoinstall/zevkoinstall.h"

namespace zevkoinstall {

namespace {

const RE2& pinVersionPattern() {
  static const RE2 pattern(R"(^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  return pattern;
}

const RE2& pinDigestPattern() {
  static const RE2 pattern("^sha256:[0-9a-f]{64}$");
  return pattern;
}

}  // namespace

errors::Result<void> ExpectedRelease::Validate() const {
  // RE2's "$" matches only at the very end, so a trailing newline is refused.
  if (!RE2::FullMatch(Version, pinVersionPattern())) {
    return errors::Errorf("zevkoinstall: pinned version %q is not a release version", Version);
  }
  if (!RE2::FullMatch(Digest, pinDigestPattern())) {
    return errors::New("zevkoinstall: pinned digest is not a sha256 digest");
  }
  return errors::Ok();
}

}  // namespace zevkoinstall
