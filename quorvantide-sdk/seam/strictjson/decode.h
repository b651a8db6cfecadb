// Field readers for hand-written record decoders over values from Read().
//
// They give the rules a strict record needs and nothing more: a JSON null
// reads as the zero value, an integer field takes only an integer literal
// in range (so 1.0 and 1e0 are refused, while the schema may have accepted
// them), a text field takes only a string, and OnlyKeys refuses keys that
// the record does not have. Failures wrap ErrType, ErrRange or
// strictjson::ErrUnknownKey and carry a FieldError. They do not walk nested
// records; each decoder calls them per field.
//
//   auto revision = TRY(strictjson::Uint64(doc.value, "revision"));
//   auto name = TRY(strictjson::String(product, "name"));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "seam/strictjson/strictjson.h"

namespace seam::strictjson {

// A present field whose JSON type does not fit (a string for an integer
// field, a float literal for an integer field, ...).
inline const errors::Error ErrType = errors::New("strictjson: wrong JSON type");
// An integer literal outside the field's range.
inline const errors::Error ErrRange = errors::New("strictjson: JSON number out of range");

struct FieldError {
  std::string field;  // the key as given by the decoder
  std::string want;   // "string", "int64", "uint64", "bool", "object", "array"
  std::string got;    // the JSON type met ("number" for a float literal)
};

enum class Match {
  kExact,     // the key exactly
  kFoldCase,  // the exact key, else a key equal under ASCII case folding
};

// The member value of key, or nullptr when the object (or a non-object)
// has none. With kFoldCase and several folded matches, the last in the
// object's iteration order counts.
template <class Json>
const Json* Member(const Json& object, std::string_view key, Match match = Match::kExact);

// Each reads object[key]: an absent key or a null gives the zero value.
template <class Json>
errors::Result<std::string> String(const Json& object, std::string_view key, Match match = Match::kExact);
template <class Json>
errors::Result<std::int64_t> Int64(const Json& object, std::string_view key, Match match = Match::kExact);
template <class Json>
errors::Result<std::uint64_t> Uint64(const Json& object, std::string_view key, Match match = Match::kExact);
template <class Json>
errors::Result<bool> Bool(const Json& object, std::string_view key, Match match = Match::kExact);

// The same rules for a value already in hand (an array element); field
// names the value in a failure.
template <class Json>
errors::Result<std::string> AsString(const Json& value, std::string_view field);
template <class Json>
errors::Result<std::int64_t> AsInt64(const Json& value, std::string_view field);
template <class Json>
errors::Result<std::uint64_t> AsUint64(const Json& value, std::string_view field);

// Refuses a value that is neither an object nor null (want "object").
template <class Json>
errors::Result<void> ExpectObject(const Json& value, std::string_view field);
// Refuses a value that is neither an array nor null (want "array").
template <class Json>
errors::Result<void> ExpectArray(const Json& value, std::string_view field);

// Refuses the first key of object (in iteration order) that is not in
// allowed: ErrUnknownKey with a ReadError (kind kUnknownKey, key set).
template <class Json>
errors::Result<void> OnlyKeys(const Json& object, std::initializer_list<std::string_view> allowed);

// The JSON type name of a value as FieldError reports it.
template <class Json>
std::string TypeName(const Json& value);

}  // namespace seam::strictjson

#include "seam/strictjson/decode_inl.h"
