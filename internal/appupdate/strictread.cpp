/*
 * Binds the shared strict JSON reader to this package's error prefix and key check.
 */
#include "appupdate/strictread.h"

#include "seam/strictjson/record.h"

namespace appupdate {

errors::Result<void> unmarshalStrict(std::string_view bytes, const strictDecoder& decode) {
  return strictjson::ReadRecord(bytes, {.package = "appupdate", .name_non_string_key = true}, decode);
}

}  // namespace appupdate
