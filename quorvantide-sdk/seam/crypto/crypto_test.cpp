/*
 * Exercises the seam::crypto functions: Ed25519 signing and verification, PEM, PKIX and
 * authorized-key parsing, SHA-256 and random bytes. The fixed key, message and signature at the
 * top are shared by the signature and key tests. Failure cases compare error identity with
 * errors::Is, because the functions wrap the base errors with details. Key tests mostly encode
 * first and feed the result back to the parsers, so an encoder fault shows up there as well.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/keys.h"
#include "seam/crypto/random.h"
#include "seam/crypto/sha256.h"

namespace crypto = seam::crypto;

namespace {

// Dereferences the result without a check, so the argument must be valid hexadecimal text.
std::string Hex(std::string_view text) { return *crypto::DecodeHex(text); }

// RFC 8032, section 7.1, test 2 (one-byte message).
const std::string kSeed = Hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
const std::string kPublic = Hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
// Two hex digits make one byte, 0x72, not the two-character text "72".
const std::string kMessage = Hex("72");
const std::string kSignature = Hex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

// Ed25519 signatures are deterministic, so signing the same message with the same seed can be
// compared with a fixed value.
TEST(Ed25519, MatchesTheStandardVector) {
  EXPECT_EQ(*crypto::Ed25519PublicKey(kSeed), kPublic);
  EXPECT_EQ(*crypto::SignEd25519(kSeed, kMessage), kSignature);
  EXPECT_TRUE(crypto::VerifyEd25519(kPublic, kMessage, kSignature));
}

TEST(Ed25519, FailsClosed) {
  std::string flipped = kSignature;
  // Changes one bit and keeps the 64 bytes, so the case gets past the length check and reaches the
  // real verification.
  flipped[10] ^= 1;
  std::string other_key = kPublic;
  // The altered key still has 32 bytes, so it is expected to fail as a signature mismatch and not
  // as an invalid key.
  other_key[0] ^= 1;
  struct Case {
    const char* name;
    std::string key, message, signature;
    // Points at one of the global base errors, which outlive the table.
    const errors::Error* want;
  } cases[] = {
      {"flipped signature bit", kPublic, kMessage, flipped, &crypto::ErrSignatureInvalid},
      {"other message", kPublic, "s", kSignature, &crypto::ErrSignatureInvalid},
      {"other key", other_key, kMessage, kSignature, &crypto::ErrSignatureInvalid},
      {"signature of 63 bytes", kPublic, kMessage, kSignature.substr(0, 63), &crypto::ErrSignatureInvalid},
      {"signature of 65 bytes", kPublic, kMessage, kSignature + "x", &crypto::ErrSignatureInvalid},
      {"empty signature", kPublic, kMessage, "", &crypto::ErrSignatureInvalid},
      {"key of 31 bytes", kPublic.substr(0, 31), kMessage, kSignature, &crypto::ErrInvalidPublicKey},
      {"key of 33 bytes", kPublic + "x", kMessage, kSignature, &crypto::ErrInvalidPublicKey},
  };
  for (const auto& c : cases) {
    auto result = crypto::VerifyEd25519(c.key, c.message, c.signature);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(errors::Is(result.error(), *c.want)) << c.name << ": " << result.error().Message();
  }
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto pair = crypto::GenerateEd25519();
  ASSERT_TRUE(pair);
  auto other = crypto::GenerateEd25519();
  ASSERT_TRUE(other);
  // Two random 32-byte seeds are equal with a chance of only 1 in 2^256, so a match means the
  // source is not random.
  EXPECT_NE(pair->seed, other->seed);
  auto sig = crypto::SignEd25519(pair->seed, "payload");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::VerifyEd25519(pair->public_key, "payload", *sig));
  EXPECT_FALSE(crypto::VerifyEd25519(other->public_key, "payload", *sig));
  // A seed of 5 bytes must be refused, since 32 are needed.
  EXPECT_FALSE(crypto::SignEd25519("short", "x"));
}

// Returns the key's SubjectPublicKeyInfo as DER. With der null on entry, OpenSSL allocates the
// buffer, so it is copied and then released with OPENSSL_free. The key itself stays with the
// caller.
std::string SPKIOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

TEST(Keys, PEMRoundTripInTheBuiltInForm) {
  auto pem = crypto::EncodeEd25519PublicKeyPEM(kPublic, "\r\n");
  ASSERT_TRUE(pem);
  // With CR LF the parts are 26 + 2 for the BEGIN line, 60 + 2 for the Base64 and 24 + 2 for the
  // END line, 116 in all.
  EXPECT_EQ(pem->size(), 116u);
  // Whatever follows the first good block must not matter, not even a BEGIN line without an end.
  auto block = crypto::DecodeFirstPEMBlock(*pem + "trailing text\r\n-----BEGIN OTHER-----\r\n");
  ASSERT_TRUE(block) << block.error().Message();
  EXPECT_EQ(block->type, "PUBLIC KEY");
  auto key = crypto::ParsePKIXPublicKey(block->bytes);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(key->IsEd25519());
  EXPECT_EQ(key->type_name, "ED25519");
  EXPECT_EQ(key->ed25519, kPublic);
}

TEST(Keys, PEMBlockIsFoundOnlyWhenWellFormed) {
  auto pem = *crypto::EncodeEd25519PublicKeyPEM(kPublic);
  // Text before the block and a broken block before a good one are skipped.
  auto after_junk = crypto::DecodeFirstPEMBlock("junk\n-----BEGIN X-----\n!!!\n-----END X-----\n" + pem);
  ASSERT_TRUE(after_junk);
  EXPECT_EQ(after_junk->type, "PUBLIC KEY");
  // The texts have, in order, nothing, no BEGIN line, no END line, an END of another type, and a
  // BEGIN that does not start its line.
  for (std::string text : {std::string(""), std::string("no block here"),
                           std::string("-----BEGIN PUBLIC KEY-----\nMCow\n"),  // no END
                           std::string("-----BEGIN A-----\nMCow\n-----END B-----\n"),
                           std::string("x -----BEGIN A-----\nAAAA\n-----END A-----\n")}) {
    auto block = crypto::DecodeFirstPEMBlock(text);
    EXPECT_TRUE(!block && errors::Is(block.error(), crypto::ErrNoPEMBlock)) << text;
  }
}

TEST(Keys, OtherKeyTypesAreNamed) {
  struct Case {
    const char* name;
    EVP_PKEY* key;
    const char* type;
  } cases[] = {
      {"rsa", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), "RSA"},
      {"ecdsa", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "EC"},
      {"ed448", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"), "ED448"},
  };
  for (auto& c : cases) {
    ASSERT_NE(c.key, nullptr) << c.name;
    auto key = crypto::ParsePKIXPublicKey(SPKIOf(c.key));
    // Freed before the next assertion, which could leave the test early.
    EVP_PKEY_free(c.key);
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(key->type_name, c.type);
    // Parsing succeeds for other key types, so a caller that needs Ed25519 has to ask for it.
    EXPECT_FALSE(key->IsEd25519());
  }
}

TEST(Keys, MalformedPKIXIsRefused) {
  auto block = *crypto::DecodeFirstPEMBlock(*crypto::EncodeEd25519PublicKeyPEM(kPublic));
  // The good DER is 44 bytes. One byte more must fail as surely as a cut to 20, although the
  // longer text starts with a complete key.
  for (std::string der : {std::string(""), std::string("garbage"), block.bytes + "x", block.bytes.substr(0, 20)}) {
    auto key = crypto::ParsePKIXPublicKey(der);
    EXPECT_TRUE(!key && errors::Is(key.error(), crypto::ErrInvalidPKIX)) << der.size();
  }
}

// Builds one SSH wire string, a 4-byte big-endian length and then the bytes: "ssh-rsa" becomes 00
// 00 00 07 and its 7 characters. The encoder in keys.cpp is local to that file, so the tests carry
// their own.
std::string SSHString(std::string_view s) {
  std::string out;
  auto n = static_cast<std::uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out + std::string(s);
}

TEST(Keys, AuthorizedKeyLines) {
  auto line = crypto::FormatAuthorizedKey(kPublic);
  ASSERT_TRUE(line);
  // The type and a space take 12 characters and the 51-byte blob takes 68 in Base64, which makes
  // 80 before the line end.
  EXPECT_EQ(line->size() + 2, 82u);  // the built-in form ends in CR LF
  // One line end is optional, and text after a blank behind the key is ignored as a comment.
  for (std::string text : {*line, *line + "\r\n", *line + "\n", *line + " maker@host", *line + "\tcomment words"}) {
    auto key = crypto::ParseAuthorizedKey(text);
    ASSERT_TRUE(key) << text << ": " << key.error().Message();
    EXPECT_EQ(key->type_name, "ssh-ed25519");
    EXPECT_EQ(key->ed25519, kPublic);
  }
  // The parser reads only the type name from a blob that is not Ed25519, so the remaining fields
  // need not form a real RSA key.
  auto rsa_blob = crypto::EncodeBase64(SSHString("ssh-rsa") + SSHString("\x01\x00\x01") + SSHString("modulus"));
  auto rsa = crypto::ParseAuthorizedKey("ssh-rsa " + rsa_blob);
  ASSERT_TRUE(rsa);
  EXPECT_EQ(rsa->type_name, "ssh-rsa");
  EXPECT_FALSE(rsa->IsEd25519());

  // The rows include a missing blob, bad Base64, a label that differs from the type inside the
  // blob, a key of 31 bytes, a surplus byte after the key, and a second line.
  const std::string refused[] = {
      "",
      "ssh-ed25519",
      "ssh-ed25519 not-base64!",
      "ssh-rsa " + crypto::EncodeBase64(SSHString("ssh-ed25519") + SSHString(kPublic)),  // types disagree
      "ssh-ed25519 " + crypto::EncodeBase64(SSHString("ssh-ed25519") + SSHString(kPublic.substr(0, 31))),
      "ssh-ed25519 " + crypto::EncodeBase64(SSHString("ssh-ed25519") + SSHString(kPublic) + "x"),
      "ssh-ed25519 " + crypto::EncodeBase64("\x00\x00\x00"),
      *line + "\nssh-ed25519 AAAA",
  };
  for (const auto& text : refused) {
    auto key = crypto::ParseAuthorizedKey(text);
    EXPECT_TRUE(!key && errors::Is(key.error(), crypto::ErrInvalidAuthorizedKey)) << text;
  }
}

TEST(SHA256, KnownDigestsAndStreaming) {
  EXPECT_EQ(crypto::DigestText(crypto::SHA256Of("abc")),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::DigestText(crypto::SHA256Of("")),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  crypto::SHA256 h;
  h.Update("a");
  // Taking a sum midway must not end or change the running hash: "a" is summed here, "bc" is added
  // after it, and the final sum is that of "abc".
  auto partial = h.Sum();
  h.Update("bc");
  EXPECT_EQ(h.Sum(), crypto::SHA256Of("abc"));
  EXPECT_EQ(partial, crypto::SHA256Of("a"));
  EXPECT_EQ(crypto::DigestBytes(crypto::SHA256Of("abc")).size(), 32u);
}

TEST(SHA256, FilesAndDescriptorsAreHashedInChunks) {
  char dir[] = "/tmp/crypto-test-XXXXXX";
  // mkdtemp writes the generated name over the Xs, so dir has to be a writable array and not a
  // string literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/package.bin";
  std::string content;
  // Grows the content past 1 MiB plus 12345 bytes. The running numbers keep it from repeating, so
  // chunks that are lost or swapped change the digest.
  for (int i = 0; content.size() < (1u << 20) + 12345; ++i) content += std::to_string(i) + ",";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(path, std::ios::binary) << content;

  auto digest = crypto::SHA256File(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, crypto::SHA256Of(content));

  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Hashing a descriptor starts at its current offset and does not rewind, so the digest and the
  // count must both leave out the first 5 bytes.
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  std::uint64_t read = 0;
  auto from_fd = crypto::SHA256FD(fd, &read);
  ::close(fd);
  ASSERT_TRUE(from_fd);
  EXPECT_EQ(*from_fd, crypto::SHA256Of(content.substr(5)));
  EXPECT_EQ(read, content.size() - 5);

  auto missing = crypto::SHA256File(std::string(dir) + "/absent");
  ASSERT_FALSE(missing);
  // The base error tells the kind of failure, while FileError carries the errno value and the
  // message names the path.
  EXPECT_TRUE(errors::Is(missing.error(), crypto::ErrFile));
  EXPECT_EQ(errors::As<crypto::FileError>(missing.error())->err, ENOENT);
  EXPECT_NE(missing.error().Message().find("absent"), std::string::npos);

  // A directory must give a file error, not the digest of empty content.
  auto folder = crypto::SHA256File(dir);
  EXPECT_TRUE(!folder && errors::Is(folder.error(), crypto::ErrFile));
  // The file goes first because rmdir removes only an empty directory.
  std::remove(path.c_str());
  ::rmdir(dir);
}

TEST(Random, GivesFreshBytes) {
  auto a = crypto::RandomBytes(16);
  auto b = crypto::RandomBytes(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  // Equal 16-byte results would be a 1 in 2^128 chance. A request for zero bytes, below, succeeds
  // with an empty string.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(crypto::RandomBytes(0)->size(), 0u);
}

}  // namespace
