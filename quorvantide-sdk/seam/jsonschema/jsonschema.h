// A JSON Schema draft 2020-12 validator for the keywords our schemas use.
//
// Compile takes a schema held in memory and refuses keywords it does not
// implement (so a schema never silently checks less than it says). It
// implements type, properties, required, additionalProperties, items,
// prefixItems, enum, const, pattern (RE2, unanchored search as the standard
// says), minLength/maxLength (Unicode code points), minimum/maximum,
// exclusiveMinimum/exclusiveMaximum, minItems/maxItems, uniqueItems, and
// $ref to "#" JSON pointers, $defs and the schema's own $id or name.
// "format" and the other annotations are read and never asserted; an
// integer is any number with a zero fraction (1.0 is an integer).
// Validate gives the first violation with its instance location.
//
//   auto schema = TRY(jsonschema::Schema::Compile(doc, "catalog.v1.json"));
//   if (auto ok = schema.Validate(instance); !ok) ...  // wraps ErrInvalid
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "seam/errors/errors.h"

namespace seam::jsonschema {

// The schema cannot be compiled (malformed, unsupported keyword, bad
// pattern, unresolvable $ref, a draft other than 2020-12).
inline const errors::Error ErrCompile = errors::New("jsonschema: invalid schema");
// The instance does not conform; the error carries a Violation.
inline const errors::Error ErrInvalid = errors::New("jsonschema: instance does not conform");

struct Violation {
  std::string instance_location;  // JSON pointer into the instance ("" for the root)
  std::string keyword_location;   // JSON pointer into the schema, ending in the keyword
  std::string message;            // what failed, e.g. "missing property \"app\""
};

namespace detail {
struct Compiled;
}

class Schema {
 public:
  // resource_name, when not empty, is a second name under which $ref may
  // name this schema (besides its "$id"), e.g. "catalog.v1.json#/$defs/app".
  static errors::Result<Schema> Compile(const nlohmann::json& document, std::string_view resource_name = {});
  static errors::Result<Schema> Compile(const nlohmann::ordered_json& document,
                                        std::string_view resource_name = {});

  // Ok, or the first violation: a message of the form
  // "jsonschema: at \"/products/0\": missing property \"app\"" wrapping
  // ErrInvalid and carrying a Violation (errors::As<jsonschema::Violation>).
  errors::Result<void> Validate(const nlohmann::json& instance) const;
  errors::Result<void> Validate(const nlohmann::ordered_json& instance) const;

 private:
  explicit Schema(std::shared_ptr<const detail::Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const detail::Compiled> compiled_;  // immutable; shared by copies and threads
};

}  // namespace seam::jsonschema

namespace jsonschema = seam::jsonschema;
