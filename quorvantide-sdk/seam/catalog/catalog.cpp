// Feed loading: schema, decoding from the validated value, uniqueness and
// latest-release rules.
#include "seam/catalog/catalog.h"

#include <set>
#include <tuple>

#include "seam/jsonschema/jsonschema.h"
#include "seam/strictjson/decode.h"
#include "seam/strictjson/strictjson.h"

namespace seam::catalog {

namespace {

using Json = nlohmann::ordered_json;

// The schema has already fixed every type; these only copy the texts out.
errors::Result<Release> DecodeRelease(const Json& value) {
  Release r;
  // TRY returns the first failure to the caller, so a half-filled release never leaves this
  // function.
  r.Version = TRY(strictjson::String(value, "version"));
  r.OS = TRY(strictjson::String(value, "os"));
  r.Arch = TRY(strictjson::String(value, "arch"));
  r.URL = TRY(strictjson::String(value, "url"));
  r.SHA256 = TRY(strictjson::String(value, "sha256"));
  r.Signature = TRY(strictjson::String(value, "signature"));
  return r;
}

errors::Result<App> DecodeApp(const Json& value) {
  App app;
  app.AppID = TRY(strictjson::String(value, "app"));
  app.DisplayName = TRY(strictjson::String(value, "display_name"));
  app.Latest = TRY(strictjson::String(value, "latest"));
  // Missing versions leave the list empty. CheckRules then refuses the app, because no release can
  // match its latest.
  if (const Json* versions = strictjson::Member(value, "versions")) {
    TRY(strictjson::ExpectArray(*versions, "versions"));
    // Should a value pass ExpectArray without being an array, it counts as having no entries.
    if (versions->is_array()) {
      for (const Json& release : *versions) app.Versions.push_back(TRY(DecodeRelease(release)));
    }
  }
  return app;
}

errors::Result<DistributionCatalog> Decode(const Json& value) {
  DistributionCatalog feed;
  feed.CatalogVersion = TRY(strictjson::String(value, "catalog_version"));
  if (const Json* apps = strictjson::Member(value, "apps")) {
    TRY(strictjson::ExpectArray(*apps, "apps"));
    if (apps->is_array()) {
      // Entries keep their document order, which Resolve depends on when it returns the first
      // match.
      for (const Json& app : *apps) feed.Apps.push_back(TRY(DecodeApp(app)));
    }
  }
  return feed;
}

// Checks what must hold across several entries. The first breach ends the check and is named in
// the error. A feed without apps passes; an app without releases does not.
errors::Result<void> CheckRules(const DistributionCatalog& feed) {
  std::set<std::string, std::less<>> apps;
  for (const App& app : feed.Apps) {
    if (!apps.insert(app.AppID).second) return errors::Errorf("catalog: duplicate app %q", app.AppID);
    // Made anew for each app, so two apps may share a triple. Within one app 1.2.0/linux/amd64 may
    // appear once, beside 1.2.0/linux/arm64.
    std::set<std::tuple<std::string, std::string, std::string>> triples;
    bool latest_found = false;
    for (const Release& r : app.Versions) {
      if (!triples.emplace(r.Version, r.OS, r.Arch).second) {
        return errors::Errorf("catalog: app %q has duplicate release %s/%s/%s", app.AppID, r.Version, r.OS,
                              r.Arch);
      }
      // One release of that version on any platform is enough. Resolve with an empty version can
      // therefore still find nothing for a platform that the latest version lacks.
      if (r.Version == app.Latest) latest_found = true;
    }
    if (!latest_found) {
      return errors::Errorf("catalog: app %q latest %q has no matching release", app.AppID, app.Latest);
    }
  }
  return errors::Ok();
}

// The embedded schema, parsed and compiled once per process (a compiled
// schema is immutable and may serve every thread); a failure stays the
// answer of every Load.
const errors::Result<jsonschema::Schema>& CompiledSchema() {
  static const errors::Result<jsonschema::Schema> compiled = []() -> errors::Result<jsonschema::Schema> {
    auto schema_doc = strictjson::ReadOrdered(SchemaBytes());
    if (!schema_doc) return errors::Errorf("parse schema: %w", schema_doc.error());
    return jsonschema::Schema::Compile(schema_doc->value, "catalog.v1.json");
  }();
  return compiled;
}

}  // namespace

errors::Result<DistributionCatalog> Load(std::string_view bytes) {
  const auto& schema = CompiledSchema();
  // The schema comes before the input: if it failed to compile, every document is refused,
  // whatever its content.
  if (!schema) return schema.error();

  strictjson::Policy policy;
  policy.duplicates = strictjson::Duplicates::kLastWins;
  policy.max_depth = 64;
  auto doc = strictjson::ReadOrdered(bytes, policy);
  if (!doc) return errors::Errorf("parse catalog json: %w", doc.error());

  // One value is validated and decoded, so a repeated key cannot show the
  // validator one value and the decoder another.
  TRY(schema->Validate(doc->value));
  // Runs only after Validate, since the decoder relies on the schema for types and required keys.
  auto feed = TRY(Decode(doc->value));
  TRY(CheckRules(feed));
  return feed;
}

std::optional<Release> DistributionCatalog::Resolve(std::string_view app_id, std::string_view os,
                                                    std::string_view arch, std::string_view version) const {
  for (const App& app : Apps) {
    if (app.AppID != app_id) continue;
    // The view points into this catalog's own app or at the caller's text, and both outlive the
    // loop, so nothing is copied until a match is returned by value.
    std::string_view want = version.empty() ? std::string_view(app.Latest) : version;
    for (const Release& r : app.Versions) {
      if (r.Version == want && r.OS == os && r.Arch == arch) return r;
    }
  }
  // Reached for an unknown app as well as for a known one without the wanted release; the caller
  // cannot tell these apart.
  return std::nullopt;
}

}  // namespace seam::catalog
