// Validation of a release manifest.
#include "hubupdate/formats.h"
#include "seam/timefmt/timefmt.h"

namespace hubupdate {

// Returns either a manifest that passed each check below or the first failure, so a partly valid
// one is not handed out.
errors::Result<ReleaseManifest> parseReleaseManifest(std::string_view bytes) {
  ReleaseManifest m;
  if (auto read = unmarshalNoDuplicateKeys(bytes, m); !read) {
    return errors::Errorf("hubupdate: release manifest schema: %w", read.error());
  }
  // A schemaVersion of 2 gets the same "missing required fields" error as an empty field.
  if (m.schemaVersion != 1 || m.app.empty() || m.version.empty() || m.os.empty() || m.arch.empty() ||
      m.minHubVersion.empty() || m.controlApiRange.empty() || m.artifacts.empty()) {
    return errors::New("hubupdate: release manifest missing required fields");
  }
  // Only whether the time parses matters here; the manifest keeps the text.
  if (!timefmt::Parse(m.publishedAt)) return errors::New("hubupdate: release manifest has invalid publishedAt");
  // One bad reference refuses the whole manifest; repeated roles pass.
  for (const ArtifactRef& artifact : m.artifacts) {
    if (artifact.role.empty() || !validateObjectRef(artifact.ref)) {
      return errors::New("hubupdate: release manifest has invalid artifact reference");
    }
  }
  return m;
}

}  // namespace hubupdate
