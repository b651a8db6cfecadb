// JSON text rules: nesting depth, duplicate keys, trailing data.
#include "seam/productcatalog/jsontext.h"

#include "seam/productcatalog/productcatalog.h"

namespace seam::productcatalog::detail {

// Reads JSON text under the package's strict policy and gives the reader's failures the package's
// own wording. The read error's kind decides the message, and the original error stays in the
// chain for callers that look for it. Success hands back the document with its value and the spans
// asked for.
errors::Result<strictjson::Document> rejectDuplicateJSONKeys(std::string_view text,
                                                             std::vector<std::string> spans) {
  strictjson::Policy policy;
  policy.duplicates = strictjson::Duplicates::kRefuse;
  policy.max_depth = maxJSONDepth;
  policy.spans = std::move(spans);
  auto doc = strictjson::Read(text, policy);
  if (doc) return doc;

  const errors::Error& err = doc.error();
  const auto* detail = errors::As<strictjson::ReadError>(err);
  // Without a ReadError in the chain there is no kind to choose by, so the error just gets the
  // general prefix.
  if (detail == nullptr) return errors::Errorf("product catalog: parse JSON: %w", err);
  switch (detail->kind) {
    case strictjson::Kind::kDepth: {
      // Our own wording, with the reader's error kept in the chain.
      auto finding = errors::MakeNode(errors::Sprintf("JSON nesting depth exceeds %d", maxJSONDepth), {err},
                                      false, nullptr, nullptr);
      // The full message reads "product catalog: parse JSON: JSON nesting depth exceeds 64".
      return errors::Errorf("product catalog: parse JSON: %w", finding);
    }
    case strictjson::Kind::kDuplicateKey: {
      auto finding = errors::MakeNode(errors::Sprintf("duplicate key %q", detail->key), {err}, false, nullptr,
                                      nullptr);
      return errors::Errorf("product catalog: parse JSON: %w", finding);
    }
    case strictjson::Kind::kTrailing:
      // Trailing data has two outcomes: with trailing_token set, as for an envelope followed by
      // {}, the message drops the "parse JSON" part; otherwise it is reported like a syntax fault.
      if (detail->trailing_token) {
        return errors::MakeNode("product catalog: trailing JSON data", {err}, false, nullptr, nullptr);
      }
      return errors::Errorf("product catalog: parse JSON: %w", err);
    default:
      return errors::Errorf("product catalog: parse JSON: %w", err);
  }
}

}  // namespace seam::productcatalog::detail
