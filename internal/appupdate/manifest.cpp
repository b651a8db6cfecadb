// Strict reading of the signed release manifest.
#include "appupdate/release.h"
#include "appupdate/strictread.h"
#include "seam/strictjson/decode.h"

namespace appupdate {
namespace {

using Json = nlohmann::json;

// The version bounds stay plain text: neither their form nor their order is checked here, so a
// rule whose minimum lies above its maximum still reads successfully.
errors::Result<CompatibilityRule> readRule(const Json& value) {
  TRY(strictjson::ExpectObject(value, "compatibility"));
  CompatibilityRule rule;
  rule.Variant = TRY(strictjson::String(value, "variant"));
  rule.MinVersion = TRY(strictjson::String(value, "minVersion"));
  rule.MaxVersion = TRY(strictjson::String(value, "maxVersion"));
  return rule;
}

// Takes key and digest as written. Their form is not compared here, in contrast to the pointer's
// references, which have validateObjectReference for that.
errors::Result<Artifact> readArtifact(const Json& value) {
  TRY(strictjson::ExpectObject(value, "artifacts"));
  Artifact artifact;
  artifact.Role = TRY(strictjson::String(value, "role"));
  artifact.Kind = TRY(strictjson::String(value, "kind"));
  artifact.Key = TRY(strictjson::String(value, "key"));
  artifact.SHA256 = TRY(strictjson::String(value, "sha256"));
  return artifact;
}

// The elements of an array member (none when it is absent or null).
template <class T, class ReadOne>
errors::Result<std::vector<T>> readList(const Json& object, std::string_view key, ReadOne read_one) {
  std::vector<T> out;
  const Json* list = strictjson::Member(object, key);
  if (!list) return out;
  // Null passes this check and yields the empty list below; a string, number or object in this
  // place is an error.
  TRY(strictjson::ExpectArray(*list, key));
  if (list->is_null()) return out;
  // The first element that fails ends the whole read, so a caller gets the complete list or an
  // error, never a shortened list.
  for (const Json& element : *list) out.push_back(TRY(read_one(element)));
  return out;
}

}  // namespace

errors::Result<ReleaseManifest> ParseReleaseManifest(std::string_view bytes) {
  ReleaseManifest m;
  // A failing TRY inside the lambda returns from the lambda alone; the outer TRY is what ends the
  // parse. The manifest is filled by reference and returned only after success, so a partly filled
  // one does not reach the caller.
  TRY(unmarshalStrict(bytes, [&m](const Json& v) -> errors::Result<void> {
    TRY(strictjson::ExpectObject(v, "manifest"));
    m.SchemaVersion = TRY(strictjson::Int64(v, "schemaVersion"));
    m.App = TRY(strictjson::String(v, "app"));
    m.Version = TRY(strictjson::String(v, "version"));
    m.OS = TRY(strictjson::String(v, "os"));
    m.Arch = TRY(strictjson::String(v, "arch"));
    m.Compatibility = TRY(readList<CompatibilityRule>(v, "compatibility", readRule));
    m.ReleaseNotesURL = TRY(strictjson::String(v, "releaseNotesURL"));
    m.SourceCommit = TRY(strictjson::String(v, "sourceCommit"));
    m.Size = TRY(strictjson::Int64(v, "size"));
    m.PublishedAt = TRY(strictjson::String(v, "publishedAt"));
    m.Artifacts = TRY(readList<Artifact>(v, "artifacts", readArtifact));
    return errors::Ok();
  }));
  return m;
}

}  // namespace appupdate
