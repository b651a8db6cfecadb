/*
 * Runs Read with duplicates refused and trailing content left alone, rewords two kinds of fault
 * from their ReadError, and passes doc->end to CheckTrailing once decode has succeeded.
 */
#include "seam/strictjson/record.h"

#include <string>

namespace seam::strictjson {

errors::Result<void> ReadRecord(std::string_view bytes, const RecordReading& reading, const RecordDecoder& decode) {
  Policy policy;
  policy.duplicates = Duplicates::kRefuse;
  policy.max_depth = reading.max_depth;
  // What follows the value is judged after the decoding.
  policy.trailing = Trailing::kLeave;
  auto doc = Read(bytes, policy);
  if (!doc) {
    if (const auto* detail = errors::As<ReadError>(doc.error())) {
      if (detail->kind == Kind::kDuplicateKey) {
        return errors::Errorf("%s: duplicate JSON key %q", reading.package, detail->key);
      }
      if (reading.name_non_string_key && detail->non_string_key) {
        return errors::New(std::string(reading.package) + ": non-string JSON key");
      }
    }
    // Passed on unchanged, so errors::Is still finds the reader's sentinels in faults that are not
    // reworded.
    return doc.error();
  }
  TRY(decode(doc->value));
  if (!CheckTrailing(bytes, doc->end)) return errors::New(std::string(reading.package) + ": trailing JSON value");
  return errors::Ok();
}

}  // namespace seam::strictjson
