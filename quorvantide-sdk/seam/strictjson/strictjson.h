// Strict JSON reading with a per-record policy.
//
// Read() tokenizes the text itself (iteratively, with an explicit stack, so
// no input can exhaust the call stack) and builds an nlohmann value. It
// always refuses invalid syntax and nesting at or past the policy's depth
// limit; numbers outside the range of a double are refused or saturated. Invalid UTF-8 (raw or as
// unpaired surrogate escapes) is refused or replaced, content after the one
// top-level value refused or left to the caller, duplicate keys refused or
// keep their last value, and unknown keys ignored or refused, as the policy
// says. It can report the raw
// byte span of chosen members, so that a signature can be checked over the
// exact bytes of an embedded value. It does not limit the size of the text:
// callers check their own byte limits first.
//
//   strictjson::Policy policy;                 // duplicates refused, depth 64
//   policy.spans = {"/payload"};
//   auto doc = TRY(strictjson::Read(bytes, policy));
//   std::string_view signed_bytes = doc.SpanOf("/payload")->In(bytes);
//
// Failures carry a ReadError (errors::As<strictjson::ReadError>) and one of
// the sentinels below, so that each caller can write its own message.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "seam/errors/errors.h"

namespace seam::strictjson {

// A syntax error of the text, also one in the content after the value.
inline const errors::Error ErrSyntax = errors::New("strictjson: invalid JSON");
// A string (or key) that is not valid UTF-8; also wraps ErrSyntax.
inline const errors::Error ErrInvalidUTF8 = errors::New("strictjson: invalid UTF-8 in JSON string");
// A value nested inside max_depth or more arrays or objects.
inline const errors::Error ErrDepth = errors::New("strictjson: JSON nesting too deep");
// A key repeated within one object (Duplicates::kRefuse).
inline const errors::Error ErrDuplicateKey = errors::New("strictjson: duplicate JSON key");
// A key that the policy's key filter does not allow.
inline const errors::Error ErrUnknownKey = errors::New("strictjson: unknown JSON key");
// Anything but white space after the top-level value. When that content
// does not begin with a whole JSON token the error also wraps ErrSyntax.
inline const errors::Error ErrTrailing = errors::New("strictjson: trailing JSON content");
// A value of a kind that the policy's kind filter does not allow where it
// stands.
inline const errors::Error ErrWrongType = errors::New("strictjson: JSON value of the wrong type");
// The policy itself is unusable (for example a depth limit below 1).
inline const errors::Error ErrPolicy = errors::New("strictjson: invalid reading policy");

enum class Kind { kSyntax, kInvalidUTF8, kDepth, kDuplicateKey, kUnknownKey, kTrailing, kWrongType };

// The detail of a refused text.
struct ReadError {
  Kind kind = Kind::kSyntax;
  // Byte offset of the input where the fault was found.
  std::size_t offset = 0;
  // kDuplicateKey, kUnknownKey: the key as decoded (escapes resolved).
  std::string key;
  // JSON pointer (RFC 6901) of the value at fault; for key faults, of the
  // object that holds the key.
  std::string pointer;
  // kTrailing: the content after the value begins with a whole JSON token
  // (a second value); false when it is a syntax error.
  bool trailing_token = false;
  // kSyntax: a value other than a string stands where an object key must
  // ({1: 2}, {[]: 0}), as opposed to a key that is missing or malformed.
  bool non_string_key = false;
  // kDepth: the limit that was applied.
  int max_depth = 0;
  // A short description of the fault, without the "strictjson: " prefix.
  std::string detail;
};

enum class Duplicates {
  kRefuse,    // a repeated key in one object is an error (compared after unescaping)
  kLastWins,  // the last value of a repeated key counts
};

// Decides whether key may appear in the object at object_pointer (a JSON
// pointer, "" for the top-level object).
using KeyFilter = std::function<bool(std::string_view object_pointer, std::string_view key)>;

// The kind of a JSON value, as its first token shows it.
enum class ValueKind { kNull, kBool, kNumber, kString, kArray, kObject };

// Decides whether a value of kind may stand at pointer (a JSON pointer, ""
// for the top-level value). It sees every value, also one that a later
// repeated key replaces under Duplicates::kLastWins, so a value of the
// wrong kind is refused wherever it stands.
using KindFilter = std::function<bool(std::string_view pointer, ValueKind kind)>;

enum class InvalidUTF8 {
  kRefuse,   // an invalid byte or an unpaired surrogate escape is an error
  kReplace,  // each invalid byte and each unpaired surrogate escape reads as U+FFFD
};

enum class KeyCase {
  kExact,      // keys are kept and compared as written
  kFoldASCII,  // keys are lower-cased (ASCII letters only) as they are read,
               // so keys that differ only in letter case are one key, and
               // filters, duplicates and the value all see the folded key
};

enum class HugeNumbers {
  kRefuse,    // a number beyond the range of a double is an error
  kSaturate,  // it reads as plus or minus infinity, or as 0 when its
              // magnitude is below the smallest double
};

enum class Trailing {
  kRefuse,  // anything but white space after the value is an error
  kLeave,   // reading stops after the value; the caller checks the rest
            // itself (CheckTrailing with the document's end)
};

struct Policy {
  Duplicates duplicates = Duplicates::kRefuse;
  InvalidUTF8 invalid_utf8 = InvalidUTF8::kRefuse;
  Trailing trailing = Trailing::kRefuse;
  KeyCase keys = KeyCase::kExact;
  HugeNumbers huge_numbers = HugeNumbers::kRefuse;
  // A value with max_depth or more enclosing arrays or objects is refused;
  // the top-level value has depth 0. So with 64, sixty-four nested empty
  // arrays pass and a number inside them does not. Allowed: 1 to 1000.
  int max_depth = 64;
  // Empty: every key is allowed (unknown keys are ignored).
  KeyFilter allow_key;
  // Empty: a value of any kind may stand anywhere.
  KindFilter allow_kind;
  // JSON pointers of members whose raw value bytes Read() reports.
  std::vector<std::string> spans;
};

// A byte range of the input: the first to the last byte of a value, white
// space around it excluded, inner white space included.
struct Span {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string_view In(std::string_view text) const { return text.substr(offset, length); }
  friend bool operator==(const Span&, const Span&) = default;
};

template <class Json>
struct BasicDocument {
  Json value;
  // Keyed by the JSON pointers asked for in Policy::spans that were found.
  std::map<std::string, Span, std::less<>> spans;
  // The offset just past the value and the white space after it.
  std::size_t end = 0;

  std::optional<Span> SpanOf(std::string_view pointer) const {
    auto it = spans.find(pointer);
    if (it == spans.end()) return std::nullopt;
    return it->second;
  }
};

using Document = BasicDocument<nlohmann::json>;
// Keeps the members of every object in document order.
using OrderedDocument = BasicDocument<nlohmann::ordered_json>;

errors::Result<Document> Read(std::string_view text, const Policy& policy = {});
errors::Result<OrderedDocument> ReadOrdered(std::string_view text, const Policy& policy = {});

// Applies the same rules without building a value.
errors::Result<void> Check(std::string_view text, const Policy& policy = {});

// The trailing check on its own, for records that report their decoding
// failures first (read with Trailing::kLeave): anything but white space at
// or after end gives the same error as Trailing::kRefuse would.
errors::Result<void> CheckTrailing(std::string_view text, std::size_t end);

// A key filter from allowed-key sets per object. Patterns are JSON pointers
// in which a segment "*" stands for any key or array index ("" is the
// top-level object, "/products/*/assets/*" every asset object). An object
// whose pointer matches no pattern allows every key; when several match,
// the first listed pattern decides.
KeyFilter AllowedKeys(std::vector<std::pair<std::string, std::set<std::string, std::less<>>>> sets);

// Appends one escaped reference token ("~" as "~0", "/" as "~1") to a JSON
// pointer.
void AppendPointerToken(std::string& pointer, std::string_view token);

}  // namespace seam::strictjson

namespace strictjson = seam::strictjson;
