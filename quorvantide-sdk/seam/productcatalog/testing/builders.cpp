/*
 * Builds catalog documents and signed pointer envelopes for tests. Product fills one entry,
 * ValidCatalog puts two of them in a document, and Text turns a value into its bytes. For a
 * pointer, PointerPayload records the digest and size of the catalog bytes, Text fixes the
 * payload's bytes, and Sign signs and embeds them. A failure to make a key or a signature throws
 * std::runtime_error.
 */
#include "seam/productcatalog/testing/builders.h"

#include <stdexcept>

#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"

namespace seam::productcatalog::testing {

Json Product(std::string_view app, std::string_view min_version) {
  Json p = Json::object();
  p["app"] = app;
  p["lifecycle"] = "available";
  p["name"] = std::string(app) + " name";
  p["summary"] = "A product of the maker.";
  p["platforms"] = Json::array({"windows"});
  p["required_capabilities"] = Json::array({"install", "launch"});
  p["min_quorvantide_version"] = min_version;
  // The action block refers to the id "install" in the actions below, whose capability is in turn
  // listed above. A change to one of these names has to be made in all three places.
  p["details"] = Json::array({
      Json{{"type", "heading"}, {"text", "What it does"}},
      Json{{"type", "fact"}, {"label", "Size"}, {"value", "12 MB"}},
      Json{{"type", "action"}, {"action_id", "install"}},
  });
  p["actions"] = Json::array({
      Json{{"id", "install"}, {"kind", "managed"}, {"capability", "install"}, {"label", "Install"}},
      Json{{"id", "learn"},
           {"kind", "external"},
           {"purpose", "learn-more"},
           {"destination", "https://www.ostrevale.com/" + std::string(app)},
           {"label", "Learn more"}},
  });
  return p;
}

Json ValidCatalog(std::uint64_t revision) {
  Json c = Json::object();
  c["catalog_version"] = "1.0";
  c["revision"] = revision;
  c["products"] = Json::array({Product("zevko"), Product("saxel")});
  return c;
}

std::string Text(const Json& value) { return value.dump(); }

// Each call generates a new pair, so two keys made with the same key_id still differ.
SigningKey NewSigningKey(std::string key_id) {
  auto pair = seam::crypto::GenerateEd25519();
  if (!pair) throw std::runtime_error(pair.error().Message());
  return SigningKey{std::move(key_id), pair->seed, pair->public_key};
}

Json PointerPayload(std::string_view catalog_bytes, std::uint64_t revision, std::string_view published_at) {
  Json p = Json::object();
  p["channel"] = "production";
  p["revision"] = revision;
  p["published_at"] = published_at;
  Json object = Json::object();
  // Digest and size come from the same bytes, so pass the exact text that will be served: dumping
  // the catalog again with other spacing would match neither.
  object["sha256"] = seam::crypto::DigestText(seam::crypto::SHA256Of(catalog_bytes));
  object["bytes"] = catalog_bytes.size();
  p["catalog"] = object;
  return p;
}

std::string Sign(std::string_view payload_text, const SigningKey& key) {
  auto signature = seam::crypto::SignEd25519(key.seed, payload_text);
  if (!signature) throw std::runtime_error(signature.error().Message());
  // The envelope is joined by hand because parsing and dumping the payload could change its bytes
  // and void the signature. The key id goes through dump() to be escaped; Base64 text needs no
  // escaping.
  std::string out = "{\"key_id\":" + Json(key.key_id).dump() + ",\"payload\":";
  out.append(payload_text);
  out += ",\"signature\":\"" + seam::crypto::EncodeBase64(*signature) + "\"}";
  return out;
}

std::string SignedPointer(std::string_view catalog_bytes, std::uint64_t revision, const SigningKey& key) {
  return Sign(Text(PointerPayload(catalog_bytes, revision)), key);
}

}  // namespace seam::productcatalog::testing
