// Strict reading of pointers, payloads, manifests and the cache file.
#include "hubupdate/formats.h"
#include "seam/strictjson/decode.h"
#include "seam/strictjson/record.h"

namespace hubupdate {

namespace {

using Json = nlohmann::json;

// One value with no repeated key at any depth and a nesting limit, so that
// no input can exhaust the stack, in three passes: repeated keys (with the
// syntax of the value), the decoding into the record, then the content
// after the value. Invalid UTF-8 in a string is refused: a text that is not
// what the publisher wrote is not read as another one.
template <class Record, class Decode>
errors::Result<void> unmarshal(std::string_view bytes, Record& out, Decode decode) {
  // The decoders write into out field by field, so after a failure it can hold some new values
  // next to old ones. Use out only when the result is a success.
  return strictjson::ReadRecord(bytes, {.package = "hubupdate", .max_depth = maxJSONDepth},
                                [&](const Json& v) { return decode(v, out); });
}

// Reads the two fields from whatever object holds them: the feed has its own object, while a
// manifest or artifact entry carries them beside its other fields. Callers check first that it is
// an object.
errors::Result<void> decodeObjectRef(const Json& object, objectRef& out) {
  out.key = TRY(strictjson::String(object, "key"));
  out.sha256 = TRY(strictjson::String(object, "sha256"));
  return errors::Ok();
}

errors::Result<void> decodeEnvelope(const Json& v, PointerEnvelope& out) {
  TRY(strictjson::ExpectObject(v, "envelope"));
  out.schemaVersion = TRY(strictjson::Int64(v, "schemaVersion"));
  out.channel = TRY(strictjson::String(v, "channel"));
  out.generation = TRY(strictjson::Int64(v, "generation"));
  out.publishedAt = TRY(strictjson::String(v, "publishedAt"));
  // The payload stays text at this stage; its content is read separately through the
  // pointerPayload overload. Channel and generation occur in both records and are not compared
  // here.
  out.payload = TRY(strictjson::String(v, "payload"));
  out.signatureAlg = TRY(strictjson::String(v, "signatureAlg"));
  out.keyId = TRY(strictjson::String(v, "keyId"));
  out.signature = TRY(strictjson::String(v, "signature"));
  return errors::Ok();
}

errors::Result<void> decodePayload(const Json& v, pointerPayload& out) {
  TRY(strictjson::ExpectObject(v, "payload"));
  out.channel = TRY(strictjson::String(v, "channel"));
  out.generation = TRY(strictjson::Int64(v, "generation"));
  // The feed is optional at this level: without the member, out.feed keeps the value it had.
  if (const Json* feed = strictjson::Member(v, "feed")) {
    TRY(strictjson::ExpectObject(*feed, "feed"));
    TRY(decodeObjectRef(*feed, out.feed));
  }
  if (const Json* manifests = strictjson::Member(v, "manifests")) {
    TRY(strictjson::ExpectArray(*manifests, "manifests"));
    // The loop needs a real array: iterating a JSON object would visit its member values, and
    // iterating a scalar would visit the scalar itself once.
    if (manifests->is_array()) {
      for (const Json& entry : *manifests) {
        TRY(strictjson::ExpectObject(entry, "manifests"));
        manifestRef ref;
        ref.app = TRY(strictjson::String(entry, "app"));
        ref.version = TRY(strictjson::String(entry, "version"));
        ref.os = TRY(strictjson::String(entry, "os"));
        ref.arch = TRY(strictjson::String(entry, "arch"));
        TRY(decodeObjectRef(entry, ref.ref));
        // Entries are appended in document order, and two for the same app and platform are both
        // kept. Decoding twice into one record would add to the first list, so out should start
        // empty.
        out.manifests.push_back(std::move(ref));
      }
    }
  }
  return errors::Ok();
}

errors::Result<void> decodeManifest(const Json& v, ReleaseManifest& out) {
  TRY(strictjson::ExpectObject(v, "manifest"));
  out.schemaVersion = TRY(strictjson::Int64(v, "schemaVersion"));
  out.app = TRY(strictjson::String(v, "app"));
  out.version = TRY(strictjson::String(v, "version"));
  out.os = TRY(strictjson::String(v, "os"));
  out.arch = TRY(strictjson::String(v, "arch"));
  out.minHubVersion = TRY(strictjson::String(v, "minHubVersion"));
  out.controlApiRange = TRY(strictjson::String(v, "controlApiRange"));
  out.publishedAt = TRY(strictjson::String(v, "publishedAt"));
  // A manifest without artifacts decodes successfully with nothing added; whether that is
  // acceptable is not decided here.
  if (const Json* artifacts = strictjson::Member(v, "artifacts")) {
    TRY(strictjson::ExpectArray(*artifacts, "artifacts"));
    if (artifacts->is_array()) {
      for (const Json& entry : *artifacts) {
        TRY(strictjson::ExpectObject(entry, "artifacts"));
        ArtifactRef artifact;
        artifact.role = TRY(strictjson::String(entry, "role"));
        artifact.kind = TRY(strictjson::String(entry, "kind"));
        TRY(decodeObjectRef(entry, artifact.ref));
        out.artifacts.push_back(std::move(artifact));
      }
    }
  }
  return errors::Ok();
}

errors::Result<void> decodeStore(const Json& v, cachedValidatorStore& out) {
  TRY(strictjson::ExpectObject(v, "store"));
  const Json* channels = strictjson::Member(v, "channels");
  // A missing and a null member both leave channels unset, which differs from {}: that gives a map
  // that is present but empty.
  if (channels == nullptr || channels->is_null()) {
    out.channels.reset();
    return errors::Ok();
  }
  TRY(strictjson::ExpectObject(*channels, "channels"));
  // Collected apart from out, so an error in a later channel leaves out.channels as it was instead
  // of half filled.
  std::map<std::string, CachedValidator> marks;
  for (const auto& [name, entry] : channels->items()) {
    TRY(strictjson::ExpectObject(entry, "channels"));
    CachedValidator mark;
    mark.generation = TRY(strictjson::Int64(entry, "generation"));
    mark.latestVersion = TRY(strictjson::String(entry, "latestVersion"));
    mark.latestDigest = TRY(strictjson::String(entry, "latestDigest"));
    mark.minHubVersion = TRY(strictjson::String(entry, "minHubVersion"));
    mark.checkedAt = TRY(strictjson::String(entry, "checkedAt"));
    // No mark can overwrite another here, because repeated keys are refused before the decoder
    // runs.
    marks[name] = std::move(mark);
  }
  out.channels = std::move(marks);
  return errors::Ok();
}

}  // namespace

// The type of out selects the decoder, so all four overloads share the same limits and the same
// refusal of repeated keys. A new record type needs its own decoder and overload.
errors::Result<void> unmarshalNoDuplicateKeys(std::string_view bytes, PointerEnvelope& out) {
  return unmarshal(bytes, out, decodeEnvelope);
}

errors::Result<void> unmarshalNoDuplicateKeys(std::string_view bytes, pointerPayload& out) {
  return unmarshal(bytes, out, decodePayload);
}

errors::Result<void> unmarshalNoDuplicateKeys(std::string_view bytes, ReleaseManifest& out) {
  return unmarshal(bytes, out, decodeManifest);
}

errors::Result<void> unmarshalNoDuplicateKeys(std::string_view bytes, cachedValidatorStore& out) {
  return unmarshal(bytes, out, decodeStore);
}

}  // namespace hubupdate
