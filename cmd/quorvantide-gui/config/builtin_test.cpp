/*
 * Checks the built-in configuration from outside: the two environment overrides, the form of the
 * built-in keys, the key parser and the building of the trust maps. Broken key texts go in through
 * the functions that take the texts as arguments, while the built-in ones must parse without a
 * word in the log. Log lines are caught by a sink that lasts as long as its test, and the
 * environment test unsets its variables at the end.
 */
#include "config/builtin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <vector>

#include "logging/logging.h"
#include "logging/testing/sink_seam.h"

namespace {

// The PEM text of a fresh RSA (2048 bits) or EC (P-256) public key.
std::string PublicPEM(const char* algorithm) {
  // Makes a valid key of the wrong kind, so the parser has to refuse it for its type and not for
  // its form.
  EVP_PKEY* key = std::string_view(algorithm) == "RSA"
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // Gives a pointer into the BIO's own buffer, so the text must be copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Swaps the log sink for the length of a scope, so it is restored even when an ASSERT leaves the
// test early. The sink holds this object's address, so the object must stay where it was made.
struct LogCapture {
  std::vector<std::string> lines;
  logging::Sink previous;
  LogCapture() {
    previous = logging::testing::SetSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() { logging::testing::SetSink(previous); }
};

// Both variables get the same value in each case, which shows that they are trimmed by one rule
// and differ only in their defaults.
TEST(BuiltinConfig, EnvironmentOverridesAreTrimmedAndEmptyMeansUnset) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string base;
    std::string channel;
  };
  const std::string builtin(gui::builtinReleaseServerBaseURL);
  const Case cases[] = {
      {nullptr, builtin, "production"},
      {"   \t ", builtin, "production"},
      {"  https://mirror.example/  ", "https://mirror.example/", "https://mirror.example/"},
      // Unicode white space counts too: no-break, ideographic, en quad,
      // hair and line separator, next line.
      {"\u00a0\u3000", builtin, "production"},
      {"\u2000https://mirror.example\u200a\u2028\u0085", "https://mirror.example", "https://mirror.example"},
      // Inner white space and other characters stay; a zero-width space
      // (U+200B) is no white space.
      {"\u00a0beta\u00a0two\u3000", "beta\u00a0two", "beta\u00a0two"},
      {"\u200bbeta", "\u200bbeta", "\u200bbeta"},
      // A stray byte ends the trimming on its side.
      {"\xa0" "beta \xe3\x80", "\xa0" "beta \xe3\x80", "\xa0" "beta \xe3\x80"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("CATALOG_BASE_URL", c.value, 1);
      setenv("CATALOG_CHANNEL", c.value, 1);
    } else {
      unsetenv("CATALOG_BASE_URL");
      unsetenv("CATALOG_CHANNEL");
    }
    EXPECT_EQ(gui::catalogBaseURL(), c.base);
    EXPECT_EQ(gui::catalogChannel(), c.channel);
  }
  // The trailing line feed is trimmed as well, as when a value was read from a file.
  setenv("CATALOG_CHANNEL", " beta\n", 1);
  EXPECT_EQ(gui::catalogChannel(), "beta");
  // Leaves both variables unset, so later tests in this process see the built-in values.
  unsetenv("CATALOG_BASE_URL");
  unsetenv("CATALOG_CHANNEL");
}

TEST(BuiltinConfig, BuiltInKeysHaveTheirFormsAndParse) {
  // The OpenSSH line is "ssh-ed25519 " (12), 68 base64 characters and CR LF: 12 + 68 + 2 = 82.
  EXPECT_EQ(gui::embeddedProductCatalogPubKey.size(), 82u);
  // A PEM block is its BEGIN line (26), 60 base64 characters and its END line (24), each with CR
  // LF: 110 + 6 = 116. A lost CR would change the sum.
  EXPECT_EQ(gui::embeddedProductionCatalogPubPEM.size(), 116u);
  EXPECT_EQ(gui::embeddedLegacyCatalogPubPEM.size(), 116u);
  EXPECT_TRUE(gui::embeddedProductCatalogPubKey.ends_with("\r\n"));
  LogCapture log;
  auto product = gui::productCatalogTrustAnchors();
  ASSERT_TRUE(product);
  EXPECT_EQ(product->at("product-catalog-production-v1").size(), 32u);
  auto production = gui::productionCatalogTrustAnchors();
  ASSERT_TRUE(production);
  EXPECT_EQ(production->size(), 2u);
  // Two ids with the same key would mean that one text had been pasted twice.
  EXPECT_NE(production->at("zevko-catalog-production-v1"), production->at("aneczbw-ojd-b0"));
  EXPECT_EQ(gui::catalogTrustAnchors(), production);
  auto self = gui::quorvantideCatalogTrustAnchors();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->size(), 1u);
  EXPECT_EQ(self->at("zevko-catalog-production-v1"), production->at("zevko-catalog-production-v1"));
  // A log line here would mean that a built-in key was refused.
  EXPECT_TRUE(log.lines.empty());
}

TEST(BuiltinConfig, ParseEd25519PubPEM) {
  const std::string ed = std::string(gui::embeddedProductionCatalogPubPEM);
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"the built-in block", ed, ""},
      {"text after the block is ignored", ed + "trailing words\n-----BEGIN junk", ""},
      {"no block", "not a key", "no PEM block in catalog trust anchor"},
      {"an RSA key", PublicPEM("RSA"), "catalog trust anchor is not ed25519 (RSA)"},
      {"an ECDSA key", PublicPEM("EC"), "catalog trust anchor is not ed25519 (EC)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = gui::parseEd25519PubPEM(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().Message();
      EXPECT_EQ(key->size(), 32u);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Message(), c.error);
    }
  }
  // "AAAA" is good base64 for three bytes, so the block is found and the failure comes from the
  // key parser, with its own prefix.
  auto garbled = gui::parseEd25519PubPEM("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().Message().starts_with("parse catalog trust anchor: "));
}

TEST(BuiltinConfig, OneBrokenReleaseKeyLeavesNoMapButTheSelfUpdateKeyStands) {
  const std::string_view good = gui::embeddedProductionCatalogPubPEM;
  LogCapture log;
  // Each call stops at its first bad key and logs once, which makes two lines. The first names the
  // legacy id, since the production key had already parsed.
  EXPECT_FALSE(gui::productionCatalogTrustAnchorsFrom(good, "broken"));
  EXPECT_FALSE(gui::productionCatalogTrustAnchorsFrom("broken", good));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0],
            "quorvantide: embedded catalog trust anchor aneczbw-ojd-b0 invalid: no PEM block in catalog "
            "trust anchor");
  EXPECT_TRUE(gui::quorvantideCatalogTrustAnchorsFrom(good));
  EXPECT_FALSE(gui::quorvantideCatalogTrustAnchorsFrom("broken"));
  // The good call before it logs nothing, so the last line belongs to the broken one.
  EXPECT_EQ(log.lines.back(),
            "quorvantide: embedded application-update trust anchor invalid: no PEM block in catalog "
            "trust anchor");
}

TEST(BuiltinConfig, ProductCatalogKeyLine) {
  LogCapture log;
  // The line has the right shape, but its three decoded bytes are too short to hold a key.
  EXPECT_FALSE(gui::productCatalogTrustAnchorsFrom("ssh-ed25519 AAAA\r\n"));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("quorvantide: embedded product catalog trust anchor is invalid: "));
}

}  // namespace
