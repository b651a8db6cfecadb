// Template definitions of decode.h; include decode.h instead.
#pragma once

#include <algorithm>
#include <limits>

namespace seam::strictjson {

namespace decode_detail {

// Only the letters A to Z fold, so "ID" equals "id", while bytes of multi-byte UTF-8 characters
// must be identical. The length test comes first because the loop uses one index for both views.
inline bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The message is formatted before got is moved into the FieldError; swapping the two would print
// an empty type name.
inline errors::Error TypeError(std::string_view field, std::string_view want, std::string got) {
  std::string message = errors::Sprintf("strictjson: field %q: want %s, got %s", field, want, got);
  return errors::Typed(FieldError{std::string(field), std::string(want), std::move(got)}, std::move(message),
                       {ErrType});
}

// Here got carries the refused value in decimal digits, not a type name as in TypeError: -5 read
// as uint64 gives got "-5" and want "uint64".
inline errors::Error RangeError(std::string_view field, std::string_view want, std::string got) {
  std::string message = errors::Sprintf("strictjson: field %q: %s out of range for %s", field, got, want);
  return errors::Typed(FieldError{std::string(field), std::string(want), std::move(got)}, std::move(message),
                       {ErrRange});
}

}  // namespace decode_detail

template <class Json>
std::string TypeName(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    // The signed and unsigned storage types share one name, since the difference reflects only how
    // the number is stored, not its JSON type.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    default: return "unknown";
  }
}

// The pointer refers into object, so it is valid only while object lives and is not changed.
template <class Json>
const Json* Member(const Json& object, std::string_view key, Match match) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  if (match == Match::kExact) return nullptr;
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The scan does not stop at a match, so a later one replaces it. For the key "name" and the
    // text {"Name":1,"NAME":2}, ordered_json ends on "NAME" (2), while plain json iterates sorted
    // keys, "NAME" before "Name", and ends on 1.
    if (decode_detail::FoldEqual(it.key(), key)) found = &it.value();
  }
  return found;
}

template <class Json>
errors::Result<std::string> AsString(const Json& value, std::string_view field) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) return decode_detail::TypeError(field, "string", TypeName(value));
  return value.template get<std::string>();
}

template <class Json>
errors::Result<std::int64_t> AsInt64(const Json& value, std::string_view field) {
  if (value.is_null()) return std::int64_t{0};
  // nlohmann's is_number_integer() is also true for unsigned values, so these are excluded here
  // and get the range check below; without that, 9223372036854775808 would be converted with no
  // error.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.template get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return decode_detail::RangeError(field, "int64", std::to_string(u));
    }
    return static_cast<std::int64_t>(u);
  }
  // A float literal ("1.0", "1e0") and an integer literal too long for 64
  // bits (kept as a float by the reader) are both refused here.
  return decode_detail::TypeError(field, "int64", TypeName(value));
}

template <class Json>
errors::Result<std::uint64_t> AsUint64(const Json& value, std::string_view field) {
  if (value.is_null()) return std::uint64_t{0};
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
  // The unsigned case has returned, so what remains is signed storage, which the reader uses for
  // literals with a minus sign: -5 is a range failure, not a type failure.
  if (value.is_number_integer()) {
    return decode_detail::RangeError(field, "uint64", std::to_string(value.template get<std::int64_t>()));
  }
  return decode_detail::TypeError(field, "uint64", TypeName(value));
}

// The failure names the key asked for, so with kFoldCase it may differ in case from the spelling
// in the document.
template <class Json>
errors::Result<std::string> String(const Json& object, std::string_view key, Match match) {
  const Json* v = Member(object, key, match);
  if (v == nullptr) return std::string();
  return AsString(*v, key);
}

template <class Json>
errors::Result<std::int64_t> Int64(const Json& object, std::string_view key, Match match) {
  const Json* v = Member(object, key, match);
  if (v == nullptr) return std::int64_t{0};
  return AsInt64(*v, key);
}

template <class Json>
errors::Result<std::uint64_t> Uint64(const Json& object, std::string_view key, Match match) {
  const Json* v = Member(object, key, match);
  if (v == nullptr) return std::uint64_t{0};
  return AsUint64(*v, key);
}

template <class Json>
errors::Result<bool> Bool(const Json& object, std::string_view key, Match match) {
  const Json* v = Member(object, key, match);
  // There is no AsBool to hand the value to, so the null rule is applied here together with the
  // absent key.
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) return decode_detail::TypeError(key, "bool", TypeName(*v));
  return v->template get<bool>();
}

template <class Json>
errors::Result<void> ExpectObject(const Json& value, std::string_view field) {
  if (value.is_null() || value.is_object()) return errors::Ok();
  return decode_detail::TypeError(field, "object", TypeName(value));
}

template <class Json>
errors::Result<void> ExpectArray(const Json& value, std::string_view field) {
  if (value.is_null() || value.is_array()) return errors::Ok();
  return decode_detail::TypeError(field, "array", TypeName(value));
}

// A value that is not an object passes, so a decoder that must refuse it calls ExpectObject as
// well. Names are compared exactly; a decoder that reads with kFoldCase must list the spellings it
// accepts.
template <class Json>
errors::Result<void> OnlyKeys(const Json& object, std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return errors::Ok();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (std::find(allowed.begin(), allowed.end(), std::string_view(key)) == allowed.end()) {
      ReadError e;
      e.kind = Kind::kUnknownKey;
      e.key = key;
      e.detail = errors::Sprintf("unknown key %q", key);
      // Built from e.detail before e is moved into the error on the next line.
      std::string message = "strictjson: " + e.detail;
      return errors::Typed(std::move(e), std::move(message), {ErrUnknownKey});
    }
  }
  return errors::Ok();
}

}  // namespace seam::strictjson
