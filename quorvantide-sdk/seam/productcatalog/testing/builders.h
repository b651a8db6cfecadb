// Catalog documents and signed pointers made in tests.
//
// ValidCatalog gives a small catalog that passes every rule, as a JSON value
// that a test changes in one place to show one fault. Sign makes a pointer
// envelope the way the maker publishes one: the payload serialised once,
// signed as those bytes and embedded unchanged. Keys are made at test time;
// nothing here is a real trust key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "seam/errors/errors.h"
#include "seam/productcatalog/productcatalog.h"

namespace seam::productcatalog::testing {

using Json = nlohmann::ordered_json;

// One product "<app>" with a managed install action, an external
// learn-more action on https://www.ostrevale.com, facts and a heading.
Json Product(std::string_view app, std::string_view min_version = "0.1.0");
// Revision 1 with the products zevko and saxel.
Json ValidCatalog(std::uint64_t revision = 1);
// Compact text.
std::string Text(const Json& value);

struct SigningKey {
  std::string key_id;
  std::string seed;        // 32 bytes
  std::string public_key;  // 32 bytes
  TrustedKeys Trusted() const { return {{key_id, public_key}}; }
};
SigningKey NewSigningKey(std::string key_id = "product-catalog-production-v1");

// The payload object of a pointer that names catalog_bytes, in the order
// channel, revision, published_at, catalog {sha256, bytes}.
Json PointerPayload(std::string_view catalog_bytes, std::uint64_t revision,
                    std::string_view published_at = "2026-01-02T03:04:05Z");

// {"key_id":...,"payload":<payload_text>,"signature":...} with the
// signature over payload_text exactly.
std::string Sign(std::string_view payload_text, const SigningKey& key);
// Sign(Text(PointerPayload(...))).
std::string SignedPointer(std::string_view catalog_bytes, std::uint64_t revision, const SigningKey& key);

}  // namespace seam::productcatalog::testing
