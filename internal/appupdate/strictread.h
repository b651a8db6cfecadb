// The strict JSON reading of every record and signed document of the
// self-update: no key twice within one object at any depth, keys matched
// by their exact letter case, nothing but white space after the value,
// unknown keys ignored, invalid UTF-8 refused, and nesting bounded (the
// reader's own limit of 64) so that no input can exhaust the stack.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "seam/errors/errors.h"

namespace appupdate {

// Reads one JSON value and hands it to decode, which fills the record (a
// type mismatch is its error). A repeated key gives "appupdate: duplicate
// JSON key %q", a value where a key must stand "appupdate: non-string JSON
// key", a syntax error of the value the reader's own error, then decode's
// error, and content after the value "appupdate: trailing JSON value".
using strictDecoder = std::function<errors::Result<void>(const nlohmann::json&)>;
errors::Result<void> unmarshalStrict(std::string_view bytes, const strictDecoder& decode);

}  // namespace appupdate
