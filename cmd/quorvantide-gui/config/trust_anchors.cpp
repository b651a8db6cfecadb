/*
 * Turns key texts into maps from key id to raw Ed25519 key. PEM texts go through
 * parseEd25519PubPEM, the product catalog's OpenSSH line through a parser of its own. The
 * functions without arguments only pass on the built-in texts. A bad key is logged once and gives
 * no map at all, never a partial one.
 */
#include <array>

#include "config/builtin.h"
#include "logging/logging.h"
#include "seam/crypto/keys.h"

namespace gui {

// Only the first block counts; text after it is ignored. A key that parses but is of another type
// is refused with its type's name.
errors::Result<std::string> parseEd25519PubPEM(std::string_view text) {
  auto block = crypto::DecodeFirstPEMBlock(text);
  if (!block) return errors::New("no PEM block in catalog trust anchor");
  auto key = crypto::ParsePKIXPublicKey(block->bytes);
  if (!key) return errors::Errorf("parse catalog trust anchor: %w", key.error());
  if (!key->IsEd25519()) {
    return errors::Errorf("catalog trust anchor is not ed25519 (%s)", key->type_name);
  }
  return key->ed25519;
}

std::optional<TrustKeyMap> productCatalogTrustAnchorsFrom(std::string_view openssh_line) {
  auto key = crypto::ParseAuthorizedKey(openssh_line);
  if (!key) {
    logging::Printf("quorvantide: embedded product catalog trust anchor is invalid: %v", key.error());
    return std::nullopt;
  }
  // Comes before the type check so that a line without a usable key gets its own message.
  if (key->type_name.empty()) {
    logging::Println("quorvantide: embedded product catalog trust anchor has no crypto public key");
    return std::nullopt;
  }
  if (!key->IsEd25519()) {
    logging::Println("quorvantide: embedded product catalog trust anchor is not ed25519");
    return std::nullopt;
  }
  return TrustKeyMap{{std::string(kProductCatalogKeyID), key->ed25519}};
}

std::optional<TrustKeyMap> productionCatalogTrustAnchorsFrom(std::string_view production_pem,
                                                             std::string_view legacy_pem) {
  const std::array<std::pair<std::string_view, std::string_view>, 2> table = {{
      {kProductionCatalogKeyID, production_pem},
      {kLegacyCatalogKeyID, legacy_pem},
  }};
  TrustKeyMap keys;
  for (const auto& [id, pem] : table) {
    auto key = parseEd25519PubPEM(pem);
    if (!key) {
      logging::Printf("quorvantide: embedded catalog trust anchor %s invalid: %v", id, key.error());
      // Drops the keys collected so far: a good production key with a broken legacy key still
      // gives nothing.
      return std::nullopt;
    }
    keys.emplace(std::string(id), *key);
  }
  return keys;
}

std::optional<TrustKeyMap> quorvantideCatalogTrustAnchorsFrom(std::string_view production_pem) {
  auto key = parseEd25519PubPEM(production_pem);
  if (!key) {
    logging::Printf("quorvantide: embedded application-update trust anchor invalid: %v", key.error());
    return std::nullopt;
  }
  // Holds the production key alone, so a broken legacy key cannot affect the self-update check,
  // nor can the legacy key vouch for an update.
  return TrustKeyMap{{std::string(kProductionCatalogKeyID), *key}};
}

std::optional<TrustKeyMap> productCatalogTrustAnchors() {
  return productCatalogTrustAnchorsFrom(embeddedProductCatalogPubKey);
}

std::optional<TrustKeyMap> productionCatalogTrustAnchors() {
  return productionCatalogTrustAnchorsFrom(embeddedProductionCatalogPubPEM, embeddedLegacyCatalogPubPEM);
}

std::optional<TrustKeyMap> catalogTrustAnchors() { return productionCatalogTrustAnchors(); }

std::optional<TrustKeyMap> quorvantideCatalogTrustAnchors() {
  return quorvantideCatalogTrustAnchorsFrom(embeddedProductionCatalogPubPEM);
}

}  // namespace gui
