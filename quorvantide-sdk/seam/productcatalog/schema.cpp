// The catalog schema, compiled once per process.
#include "seam/productcatalog/schema.h"

#include <mutex>
#include <optional>

#include "seam/jsonschema/jsonschema.h"
#include "seam/productcatalog/productcatalog.h"
#include "seam/strictjson/strictjson.h"

namespace seam::productcatalog::detail {
namespace {

// Compile sets exactly one of the two, so a failure can be kept in the static just as a success
// is.
struct Compiled {
  std::optional<jsonschema::Schema> schema;
  std::optional<errors::Error> error;
};

Compiled Compile() {
  Compiled out;
  auto doc = strictjson::Read(EmbeddedSchema);
  if (!doc) {
    // The two prefixes tell an embedded text that isn't valid JSON from one that parses but isn't
    // a usable schema.
    out.error = errors::Errorf("parse embedded catalog schema: %w", doc.error());
    return out;
  }
  auto schema = jsonschema::Schema::Compile(doc->value, SchemaResourceName);
  if (!schema) {
    out.error = errors::Errorf("compile embedded catalog schema: %w", schema.error());
    return out;
  }
  out.schema = std::move(*schema);
  return out;
}

// The returned reference stays valid for later calls because it refers to the static.
const Compiled& CompiledSchema() {
  // A function-local static is initialised once; other first callers wait.
  static const Compiled compiled = Compile();
  return compiled;
}

}  // namespace

errors::Result<void> validateCatalogSchema(const nlohmann::json& instance) {
  const Compiled& compiled = CompiledSchema();
  // This check must come first: after a failed compilation the schema optional is empty and must
  // not be dereferenced.
  if (compiled.error) return *compiled.error;
  if (auto ok = compiled.schema->Validate(instance); !ok) {
    return errors::Errorf("catalog schema: %w", ok.error());
  }
  return errors::Ok();
}

}  // namespace seam::productcatalog::detail
