// The maker's product catalog: its records, validator and signed pointer.
//
// A Validator reads one catalog document strictly (size limit, duplicate
// keys, depth, trailing data), checks it against the embedded JSON Schema
// and every rule beyond it, and returns the record; in "consumer" mode it
// also marks products that need a newer program and removes their actions.
// VerifySignedPointer checks the pointer envelope and its Ed25519 signature
// over the payload's exact bytes before anything of the payload is read;
// Pointer::VerifyCatalog binds a catalog's bytes and revision to it. The
// package is pure: it touches no file and no network, keeps no state but
// the once-compiled schema, and may be used from any number of threads. It
// does not check images (the program does) nor whether an external address
// belongs to the maker.
//
//   auto validator = TRY(productcatalog::NewValidator({.Mode = "consumer", .ClientVersion = "0.40.0"}));
//   auto pointer = TRY(productcatalog::VerifySignedPointer(pointer_bytes, keys));
//   auto catalog = TRY(validator.Load(catalog_bytes));
//   TRY(pointer.VerifyCatalog(catalog_bytes, catalog));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "seam/errors/errors.h"

namespace seam::productcatalog {

inline constexpr std::size_t maxPointerBytes = 65536;
inline constexpr std::size_t maxCatalogBytes = 1048576;
inline constexpr int maxJSONDepth = 64;

// The resource name of the embedded schema.
inline constexpr std::string_view SchemaResourceName = "product-catalog.v1.json";

// The capabilities this version of the SDK knows.
inline constexpr std::string_view KnownCapabilities[] = {"install", "launch", "update", "uninstall"};

// An image of a product, addressed by the SHA-256 of its bytes.
struct Asset {
  std::string SHA256;       // "sha256:" and 64 lower-case hexadecimal digits
  std::string ContentType;  // "image/png" or "image/jpeg"
  std::uint64_t Bytes = 0;  // exact size of the image

  bool operator==(const Asset&) const = default;
};

// One block of a product's description; the keys it may carry depend on
// Type ("heading", "paragraph", "list", "fact", "image" or "action").
struct DetailBlock {
  std::string Type;
  std::string Text;                // heading, paragraph
  std::vector<std::string> Items;  // list
  std::string Label;               // fact
  std::string Value;               // fact
  std::string Asset;               // image: a digest of one of the product's assets
  std::string Alt;                 // image
  std::string ActionID;            // action: the id of one of the product's actions

  bool operator==(const DetailBlock&) const = default;
};

struct Action {
  std::string ID;
  std::string Kind;         // "managed" or "external"
  std::string Capability;   // managed only
  std::string Purpose;      // external only: "download", "learn-more" or "support"
  std::string Destination;  // external only: an https address
  std::string Label;

  bool operator==(const Action&) const = default;
};

// Lists held in std::optional are absent (written as null) when the input
// did not carry them; the action list is also absent for a product that
// needs a newer program.
struct Product {
  std::string App;
  std::string Lifecycle;  // "coming-soon", "available" or "retired"
  std::string Name;
  std::string Summary;
  std::vector<std::string> Platforms;
  std::vector<std::string> RequiredCapabilities;
  std::string MinQuorvantideVersion;
  std::optional<std::vector<Asset>> Assets;
  std::optional<std::vector<DetailBlock>> Details;
  std::optional<std::vector<Action>> Actions;
  // Set by consumer-mode validation when the client is older than
  // MinQuorvantideVersion; never written as JSON.
  bool RequiresQuorvantideUpdate = false;

  bool operator==(const Product&) const = default;
};

struct ProductCatalog {
  std::string CatalogVersion;  // "1.0"
  std::uint64_t Revision = 0;
  // Absent only in the zero record (nothing accepted); written as null.
  std::optional<std::vector<Product>> Products;

  bool operator==(const ProductCatalog&) const = default;
};

// The catalog document a pointer names.
struct CatalogObject {
  std::string SHA256;
  std::uint64_t Bytes = 0;

  bool operator==(const CatalogObject&) const = default;
};

// The signed payload that announces a revision.
struct Pointer {
  std::string Channel;  // "production"
  std::uint64_t Revision = 0;
  std::string PublishedAt;  // RFC 3339
  CatalogObject Catalog;

  // The bytes are the ones the pointer names: their count, then their digest.
  errors::Result<void> VerifyCatalogBytes(std::string_view catalog) const;
  // VerifyCatalogBytes, then the catalog's revision equals the pointer's.
  errors::Result<void> VerifyCatalog(std::string_view catalog_bytes, const ProductCatalog& catalog) const;

  bool operator==(const Pointer&) const = default;
};

// Key id to a raw Ed25519 public key (32 bytes).
using TrustedKeys = std::map<std::string, std::string, std::less<>>;

// Checks the envelope (size, text rules, keys), the signature over the
// exact payload bytes with the key named by its key id, then the payload.
errors::Result<Pointer> VerifySignedPointer(std::string_view pointer, const TrustedKeys& trusted);

// "consumer" or "publication".
using ValidationMode = std::string;
inline constexpr std::string_view ModeConsumer = "consumer";
inline constexpr std::string_view ModePublication = "publication";

struct ValidationOptions {
  ValidationMode Mode;
  // The version of the program that shows the catalog; consumer mode only.
  std::string ClientVersion;
};

class Validator {
 public:
  // Reads, checks and returns one catalog document.
  errors::Result<ProductCatalog> Load(std::string_view catalog) const;
  const ValidationOptions& options() const { return options_; }

 private:
  friend errors::Result<Validator> NewValidator(ValidationOptions options);
  explicit Validator(ValidationOptions options) : options_(std::move(options)) {}
  ValidationOptions options_;
};

errors::Result<Validator> NewValidator(ValidationOptions options);

// The JSON form of the records, keys in the order of the format: empty
// optional keys of detail blocks and actions are left out, absent lists are
// null, RequiresQuorvantideUpdate is never written.
nlohmann::ordered_json ToJSON(const Asset& asset);
nlohmann::ordered_json ToJSON(const DetailBlock& block);
nlohmann::ordered_json ToJSON(const Action& action);
nlohmann::ordered_json ToJSON(const Product& product);
nlohmann::ordered_json ToJSON(const ProductCatalog& catalog);
// ToJSON(catalog), compact.
std::string Marshal(const ProductCatalog& catalog);

}  // namespace seam::productcatalog
