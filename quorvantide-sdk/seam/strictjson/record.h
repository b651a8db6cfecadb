// One record read for a hand-written decoder, its faults told in the words
// of the package that owns the record.
//
// Three passes in their order: the syntax of the one value with repeated
// keys refused at any depth, the decoding by the caller, then the content
// after the value, so that a decoding failure is told before what follows
// the value. Unknown keys are ignored, keys match by their exact letter
// case, invalid UTF-8 is refused and nesting is bounded, so that no input
// can exhaust the stack. It does not limit the size of the text.
//
//   TRY(strictjson::ReadRecord(bytes, {.package = "hubupdate"},
//                              [&](const nlohmann::json& v) { return decodeEnvelope(v, out); }));
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "seam/errors/errors.h"
#include "seam/strictjson/strictjson.h"

namespace seam::strictjson {

struct RecordReading {
  // Begins the messages of the faults below.
  std::string_view package;
  // A value where a key must stand ({1: 2}) gives "<package>: non-string
  // JSON key"; when false, the reader's own syntax error.
  bool name_non_string_key = false;
  int max_depth = Policy{}.max_depth;
};

using RecordDecoder = std::function<errors::Result<void>(const nlohmann::json&)>;

// A repeated key gives "<package>: duplicate JSON key %q", any other fault
// of the value's syntax the reader's own error (its sentinels kept), then
// decode's error, and content after the value "<package>: trailing JSON
// value". The messages of the package's words wrap no sentinel.
errors::Result<void> ReadRecord(std::string_view bytes, const RecordReading& reading, const RecordDecoder& decode);

}  // namespace seam::strictjson
