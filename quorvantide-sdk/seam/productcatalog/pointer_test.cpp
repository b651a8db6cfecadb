/*
 * Tests the signed pointer from envelope to catalog binding. The fixture holds one signing key and
 * the text of a catalog with revision 3; the tests build envelopes from them, alter one thing and
 * compare the resulting message. Since the checks run in a fixed order, a case must satisfy the
 * earlier ones to reach the one it is about.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"
#include "seam/productcatalog/productcatalog.h"
#include "seam/productcatalog/testing/builders.h"

namespace seam::productcatalog {
namespace {

using testing::Json;
using testing::PointerPayload;
using testing::Sign;
using testing::Text;

class SignedPointerTest : public ::testing::Test {
 protected:
  testing::SigningKey key_ = testing::NewSigningKey();
  std::string catalog_ = Text(testing::ValidCatalog(3));

  // Reduces the result to one string, "ok" or the error message, so that the tables can compare it
  // directly. Without a keys argument the fixture's own key is trusted.
  std::string Verify(std::string_view envelope, const TrustedKeys* keys = nullptr) {
    auto p = VerifySignedPointer(envelope, keys ? *keys : key_.Trusted());
    return p ? "ok" : p.error().Message();
  }
  // The change is made before signing, so the signature is valid and the failure comes from the
  // payload rules rather than from the signature check.
  std::string SignedPayload(const std::function<void(Json&)>& change) {
    Json payload = PointerPayload(catalog_, 3);
    change(payload);
    return Sign(Text(payload), key_);
  }
};

TEST_F(SignedPointerTest, VerifiesAndReturnsThePointer) {
  auto p = VerifySignedPointer(testing::SignedPointer(catalog_, 3, key_), key_.Trusted());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Channel, "production");
  EXPECT_EQ(p->Revision, 3u);
  EXPECT_EQ(p->PublishedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(p->Catalog.SHA256, seam::crypto::DigestText(seam::crypto::SHA256Of(catalog_)));
  EXPECT_EQ(p->Catalog.Bytes, catalog_.size());
}

TEST_F(SignedPointerTest, SignatureCoversThePayloadBytesExactly) {
  std::string payload = Text(PointerPayload(catalog_, 3));
  // Inner white space is part of the signed bytes; outer white space is not.
  std::string spaced = payload;
  // Position 1 lies just after the opening brace, so the white space falls inside the payload
  // object, and it is signed along with the rest.
  spaced.insert(1, " \n ");
  std::string envelope = Sign(spaced, key_);
  EXPECT_EQ(Verify(envelope), "ok");
  std::string outer = envelope;
  // The 10 is the length of "payload": with its quotes and colon, so the white space lands between
  // the colon and the value, outside the signed span.
  outer.replace(outer.find("\"payload\":") + 10, 0, " \n\t ");
  EXPECT_EQ(Verify(outer), "ok");

  // The same pointer re-serialised (reordered keys) no longer verifies.
  std::string envelope_plain = Sign(payload, key_);
  Json reordered = Json::object();
  Json original = Json::parse(payload);
  reordered["revision"] = original["revision"];
  reordered["channel"] = original["channel"];
  reordered["published_at"] = original["published_at"];
  reordered["catalog"] = original["catalog"];
  std::string swapped = envelope_plain;
  // Only the payload text is exchanged; the signature still belongs to the old bytes.
  swapped.replace(swapped.find(payload), payload.size(), Text(reordered));
  EXPECT_EQ(Verify(swapped), "product catalog: pointer signature verification failed");
  std::string respaced = envelope_plain;
  // Indented output holds the same values and key order, so white space alone makes this signature
  // fail.
  respaced.replace(respaced.find(payload), payload.size(), Json::parse(payload).dump(1));
  EXPECT_EQ(Verify(respaced), "product catalog: pointer signature verification failed");
}

TEST_F(SignedPointerTest, EnvelopeChecks) {
  std::string good = testing::SignedPointer(catalog_, 3, key_);
  // This key has an id that the fixture's trusted keys do not hold, so the lookup fails before its
  // signature matters.
  auto other = testing::NewSigningKey("another-key");
  // The id is the right one and the key is cut to 31 bytes, so the lookup succeeds and the length
  // check is what refuses it.
  TrustedKeys short_key = {{key_.key_id, key_.public_key.substr(0, 31)}};
  std::string bad_base64 = good;
  // The 13 is the length of "signature":" up to the opening quote of the value, so the exclamation
  // mark, which is not a Base64 character, becomes the first one of the signature.
  bad_base64.replace(bad_base64.rfind("\"signature\":\"") + 13, 0, "!");
  std::string unknown_key = good;
  // The capital letter makes this a different key, so it is no duplicate and gets as far as the
  // check for unknown envelope keys.
  unknown_key.insert(1, "\"Payload\":{},");
  std::string duplicate_payload = good;
  // Here the spelling matches the real member, so the JSON reader refuses the text before the
  // envelope is decoded.
  duplicate_payload.insert(1, "\"payload\":{},");

  struct Case {
    const char* name;
    std::string envelope;
    const TrustedKeys* keys;
    std::string want;
  } cases[] = {
      {"untrusted key id comes first", testing::SignedPointer(catalog_, 3, other), nullptr,
       "product catalog: pointer key \"another-key\" is not trusted"},
      {"key of 31 bytes", good, &short_key,
       "product catalog: pointer key \"product-catalog-production-v1\" has invalid length"},
      {"signature not Base64", bad_base64, nullptr, "product catalog: decode pointer signature: ..."},
      {"unknown envelope key", unknown_key, nullptr, "product catalog: parse pointer: ..."},
      {"duplicate payload", duplicate_payload, nullptr,
       "product catalog: parse JSON: duplicate key \"payload\""},
      {"not an object", "[]", nullptr, "product catalog: parse pointer: ..."},
      {"second value", good + "{}", nullptr, "product catalog: trailing JSON data"},
      {"white space after", good + "\n", nullptr, "ok"},
  };
  for (const auto& c : cases) {
    std::string got = Verify(c.envelope, c.keys);
    // A wanted text ending in three dots stands for a prefix: the dots are cut off and the rest
    // must begin the message, which leaves the wording of the lower layers open.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST_F(SignedPointerTest, SizeLimitComesBeforeParsing) {
  std::string envelope = testing::SignedPointer(catalog_, 3, key_);
  // Padding with spaces brings the envelope to exactly 65536 bytes, the largest size accepted, and
  // trailing white space is allowed.
  envelope.resize(maxPointerBytes, ' ');
  EXPECT_EQ(Verify(envelope), "ok");
  // So many brackets would also break the depth limit of 64; getting the size message shows that
  // parsing had not begun.
  EXPECT_EQ(Verify(std::string(maxPointerBytes + 1, '[')), "product catalog: pointer exceeds 65536 bytes");
}

TEST_F(SignedPointerTest, PayloadRules) {
  // The cases cover both sides of the rules: February 30 is refused while years 0000 and 2300
  // pass, and a revision of 3.0 fails although it equals 3, because an integer literal is
  // required.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string want;
  } cases[] = {
      {"channel", [](Json& p) { p["channel"] = "staging"; }, "product catalog: pointer channel \"staging\" is invalid"},
      {"revision 0", [](Json& p) { p["revision"] = 0; }, "product catalog: pointer revision must be positive"},
      {"published_at", [](Json& p) { p["published_at"] = "2026-02-30T00:00:00Z"; },
       "product catalog: pointer published_at: ..."},
      {"fractional published_at", [](Json& p) { p["published_at"] = "2026-01-02T03:04:05.123+02:00"; }, "ok"},
      {"published_at in year 2300", [](Json& p) { p["published_at"] = "2300-01-01T00:00:00Z"; }, "ok"},
      {"published_at in year 0000", [](Json& p) { p["published_at"] = "0000-01-01T00:00:00Z"; }, "ok"},
      {"upper-case digest", [](Json& p) { p["catalog"]["sha256"] = "sha256:" + std::string(64, 'A'); },
       "product catalog: pointer catalog digest is invalid"},
      {"short digest", [](Json& p) { p["catalog"]["sha256"] = "sha256:abc"; },
       "product catalog: pointer catalog digest is invalid"},
      {"bytes 0", [](Json& p) { p["catalog"]["bytes"] = 0; }, "product catalog: pointer catalog bytes must be positive"},
      {"bytes 2,000,000", [](Json& p) { p["catalog"]["bytes"] = 2000000; },
       "product catalog: pointer catalog bytes must be positive"},
      {"unknown payload key", [](Json& p) { p["extra"] = true; }, "product catalog: parse pointer payload: ..."},
      {"unknown catalog object key", [](Json& p) { p["catalog"]["size"] = 1; },
       "product catalog: parse pointer payload: ..."},
      {"revision as float", [](Json& p) { p["revision"] = 3.0; }, "product catalog: parse pointer payload: ..."},
      {"revision as text", [](Json& p) { p["revision"] = "3"; }, "product catalog: parse pointer payload: ..."},
  };
  for (const auto& c : cases) {
    // A new payload is built for each case, so one change does not carry over into the next.
    std::string got = Verify(SignedPayload(c.change));
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST_F(SignedPointerTest, BindsCatalogBytesAndRevision) {
  auto pointer = VerifySignedPointer(testing::SignedPointer(catalog_, 3, key_), key_.Trusted());
  ASSERT_TRUE(pointer);
  auto validator = NewValidator({.Mode = "consumer", .ClientVersion = "1.0.0"});
  ASSERT_TRUE(validator);
  // The record comes from the same bytes the pointer was made for, as VerifyCatalog expects.
  auto catalog = validator->Load(catalog_);
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(pointer->VerifyCatalog(catalog_, *catalog));

  std::string changed = catalog_;
  // Overwriting the last character keeps the length, so the size check passes and the digest has
  // to catch the change.
  changed[changed.size() - 1] = ' ';
  EXPECT_EQ(pointer->VerifyCatalogBytes(changed).error().Message(), "product catalog: catalog digest mismatch");
  // One extra byte is caught by the count, before a digest is computed.
  EXPECT_EQ(pointer->VerifyCatalogBytes(catalog_ + " ").error().Message(),
            "product catalog: catalog byte count mismatch");

  Pointer other = *pointer;
  // The size and digest still match in this copy, so the comparison of revisions is what fails.
  other.Revision = 4;
  EXPECT_EQ(other.VerifyCatalog(catalog_, *catalog).error().Message(),
            "product catalog: pointer revision 4 does not match catalog revision 3");
}

}  // namespace
}  // namespace seam::productcatalog
