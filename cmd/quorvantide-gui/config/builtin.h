// The program's built-in configuration: addresses of the release server and
// the product catalog host, the release channels, the trust keys that sign
// what the program reads, and two named limits. There is no configuration
// file; two environment variables may replace the release server address
// and the Zevko channel for the Zevko update check and the self-update
// check. Every function builds a fresh result on each call.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace gui {

// Key id to 32-byte Ed25519 public key.
using TrustKeyMap = std::map<std::string, std::string>;

// The built-in texts, generated from the build settings.
extern const std::string_view embeddedProductCatalogPubKey;     // OpenSSH line, CR LF
extern const std::string_view embeddedProductionCatalogPubPEM;  // PEM block, CR LF lines
extern const std::string_view embeddedLegacyCatalogPubPEM;      // PEM block, CR LF lines
extern const std::string_view builtinReleaseServerBaseURL;      // "https://..." without a path
extern const std::string_view builtinProductCatalogURL;         // ".../product-catalog"
// The maker's domain, to which catalog web destinations must belong.
extern const std::string_view builtinMakerDomain;

inline constexpr std::chrono::minutes privilegedInstallTimeout{15};
inline constexpr int PrivilegedMinimumCatalogGeneration = 2;

inline constexpr std::string_view kProductCatalogKeyID = "product-catalog-production-v1";
inline constexpr std::string_view kProductionCatalogKeyID = "zevko-catalog-production-v1";
inline constexpr std::string_view kLegacyCatalogKeyID = "aneczbw-ojd-b0";

// CATALOG_BASE_URL trimmed, or the built-in release server address.
std::string catalogBaseURL();
// CATALOG_CHANNEL trimmed, or "production".
std::string catalogChannel();

// The 32-byte Ed25519 key of the first PEM block of text.
errors::Result<std::string> parseEd25519PubPEM(std::string_view text);

// Each gives its map, or nothing (after one log line) when a built-in key
// does not parse, so that its consumer's signature checks fail closed.
std::optional<TrustKeyMap> productCatalogTrustAnchors();
std::optional<TrustKeyMap> productionCatalogTrustAnchors();
std::optional<TrustKeyMap> catalogTrustAnchors();
std::optional<TrustKeyMap> quorvantideCatalogTrustAnchors();

// The same maps built from given texts; the functions above pass the
// built-in ones.
std::optional<TrustKeyMap> productCatalogTrustAnchorsFrom(std::string_view openssh_line);
std::optional<TrustKeyMap> productionCatalogTrustAnchorsFrom(std::string_view production_pem,
                                                             std::string_view legacy_pem);
std::optional<TrustKeyMap> quorvantideCatalogTrustAnchorsFrom(std::string_view production_pem);

}  // namespace gui
