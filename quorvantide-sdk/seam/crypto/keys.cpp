/*
 * Reads and writes public keys in two text forms, PEM around PKIX DER and the one-line SSH
 * authorized-key form. A PEM text goes first through DecodeFirstPEMBlock, whose bytes then go to
 * ParsePKIXPublicKey; an SSH line is handled by ParseAuthorizedKey alone. Both parsers name the
 * key type they found and fill the raw Ed25519 bytes only for that type, so a caller must check
 * the type before using them. The two encoders accept a raw key of 32 bytes and nothing else.
 */
#include "seam/crypto/keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>

#include "seam/crypto/encoding.h"

namespace seam::crypto {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kSSHEd25519 = "ssh-ed25519";

// The fixed DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410).
constexpr unsigned char kEd25519SPKIPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// The next line of text from pos (without its LF and a CR before it).
std::string_view NextLine(std::string_view text, std::size_t& pos) {
  std::size_t end = text.find('\n', pos);
  std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  // A last line without LF moves pos to the end of the text, which is what stops the caller's
  // loop. pos never goes past the size, so substr cannot throw.
  pos = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Tries to decode one block whose BEGIN line starts at pos.
std::optional<PEMBlock> DecodeBlockAt(std::string_view text, std::size_t pos) {
  std::string_view begin = TrimBlanks(NextLine(text, pos));
  // The line must have room for both markers before the subtraction below. "-----BEGIN PUBLIC
  // KEY-----" leaves 26 - 11 - 5 = 10 characters, the type.
  if (begin.size() < kBegin.size() + kDashes.size() || !begin.ends_with(kDashes)) return std::nullopt;
  std::string type(begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size()));
  std::string body;
  while (pos < text.size()) {
    std::string_view line = TrimBlanks(NextLine(text, pos));
    if (line.starts_with(kEnd)) {
      std::string want = std::string(kEnd) + type + std::string(kDashes);
      // The first END line decides: if its type differs, the block is given up and no later END is
      // tried.
      if (line != want) return std::nullopt;
      auto bytes = DecodeBase64(body);
      if (!bytes) return std::nullopt;
      return PEMBlock{std::move(type), std::move(*bytes)};
    }
    // Lines are joined unchecked and judged by DecodeBase64 at the END line. Header lines, or
    // blanks inside a line, therefore make the whole block invalid.
    body += line;
  }
  return std::nullopt;
}

struct PublicKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Reads one SSH wire string (32-bit big-endian length, then the bytes).
bool ReadSSHString(std::string_view& in, std::string_view& out) {
  if (in.size() < 4) return false;
  std::uint32_t n = 0;
  // Most significant byte first: 00 00 00 0b gives 11, the length of "ssh-ed25519".
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(4);
  // Must come before the cut, because the length is taken from the input and may claim more than
  // is left. On this failure the 4 length bytes are already consumed, so a caller has to stop.
  if (n > in.size()) return false;
  out = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

// The counterpart of ReadSSHString. The length field has 32 bits, far more than the 11 and 32
// bytes written here.
void AppendSSHString(std::string& out, std::string_view s) {
  auto n = static_cast<std::uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  out += s;
}

}  // namespace

errors::Result<PEMBlock> DecodeFirstPEMBlock(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(kBegin, from);
    if (at == std::string_view::npos) return ErrNoPEMBlock;
    // A BEGIN line starts a line (after optional blanks).
    std::size_t line_start = text.rfind('\n', at);
    // Without an LF before the marker, the marker is on the first line, which starts at 0.
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    if (TrimBlanks(text.substr(line_start, at - line_start)).empty()) {
      // A broken block does not end the search; the loop goes on to the next BEGIN.
      if (auto block = DecodeBlockAt(text, at)) return *block;
    }
    // Steps past this marker only, not past the failed block, so a good block inside an unfinished
    // one is still found. It also guarantees that the loop moves forward.
    from = at + kBegin.size();
  }
}

errors::Result<PublicKey> ParsePKIXPublicKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = p;
  // d2i_PUBKEY moves p behind the bytes it used, so start is kept to measure them.
  std::unique_ptr<EVP_PKEY, PublicKeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    unsigned long code = ERR_get_error();
    char text[256] = "malformed SubjectPublicKeyInfo";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return errors::Errorf("%w: %s", ErrInvalidPKIX, text);
  }
  // OpenSSL is content with a key at the front of the data. A 44-byte key followed by one more
  // byte would otherwise pass.
  if (static_cast<std::size_t>(p - start) != der.size()) {
    return errors::Errorf("%w: trailing data after the key", ErrInvalidPKIX);
  }
  PublicKey out;
  const char* name = EVP_PKEY_get0_type_name(key.get());
  // The name belongs to the key object, so it is copied before the key is freed.
  out.type_name = name != nullptr ? name : "unknown";
  // Any other type OpenSSL can read still succeeds, with ed25519 left empty.
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519) {
    std::string raw(kEd25519PublicKeySize, '\0');
    std::size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
        len != kEd25519PublicKeySize) {
      ERR_clear_error();
      return errors::Errorf("%w: ed25519 key of unexpected size", ErrInvalidPKIX);
    }
    out.type_name = "ED25519";
    out.ed25519 = std::move(raw);
  }
  return out;
}

errors::Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  // Takes off one line end at most. LF has to go first, since in CR LF the CR is last only after
  // that.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t type_end = 0;
  while (type_end < line.size() && !is_blank(line[type_end])) ++type_end;
  std::string_view type = line.substr(0, type_end);
  std::size_t blob_start = type_end;
  while (blob_start < line.size() && is_blank(line[blob_start])) ++blob_start;
  std::size_t blob_end = blob_start;
  while (blob_end < line.size() && !is_blank(line[blob_end])) ++blob_end;
  // A line that starts with a blank has an empty type and is refused here, as is a type with
  // nothing after it.
  if (type.empty() || blob_end == blob_start) {
    return errors::Errorf("%w: want a key type and a Base64 key", ErrInvalidAuthorizedKey);
  }
  // Checks the whole line, comment included, so that a second line cannot hide behind a valid
  // first one.
  for (char c : line) {
    if (c == '\n' || c == '\r' || c == '\0') {
      return errors::Errorf("%w: more than one line", ErrInvalidAuthorizedKey);
    }
  }
  auto blob = DecodeBase64(line.substr(blob_start, blob_end - blob_start));
  if (!blob) return errors::Errorf("%w: key blob: %v", ErrInvalidAuthorizedKey, blob.error());
  // in, inner_type and key are views into the decoded blob, which must outlive them. What is
  // returned is copied into strings.
  std::string_view in(*blob);
  std::string_view inner_type;
  if (!ReadSSHString(in, inner_type)) return errors::Errorf("%w: truncated key blob", ErrInvalidAuthorizedKey);
  // The type stands both in the line and in the blob. Requiring them to agree keeps an Ed25519
  // blob from passing under the label "ssh-rsa".
  if (inner_type != type) {
    return errors::Errorf("%w: line says %q, key blob says %q", ErrInvalidAuthorizedKey, type, inner_type);
  }
  PublicKey out;
  out.type_name = std::string(type);
  if (type == kSSHEd25519) {
    std::string_view key;
    // The blob must end right after the 32 key bytes. For other types nothing behind the type name
    // is looked at.
    if (!ReadSSHString(in, key) || key.size() != kEd25519PublicKeySize || !in.empty()) {
      return errors::Errorf("%w: malformed ssh-ed25519 key", ErrInvalidAuthorizedKey);
    }
    out.ed25519 = std::string(key);
  }
  return out;
}

errors::Result<std::string> EncodeEd25519PublicKeyPEM(std::string_view public_key, std::string_view line_end) {
  if (public_key.size() != kEd25519PublicKeySize) {
    return errors::Errorf("%w: %d bytes", ErrInvalidPublicKey, public_key.size());
  }
  // 12 prefix bytes and 32 key bytes make 44, which Base64 turns into (44 + 2) / 3 * 4 = 60
  // characters.
  std::string der(reinterpret_cast<const char*>(kEd25519SPKIPrefix), sizeof kEd25519SPKIPrefix);
  der += public_key;
  std::string out = "-----BEGIN PUBLIC KEY-----";
  out += line_end;
  out += EncodeBase64(der);  // 60 characters: one line
  out += line_end;
  out += "-----END PUBLIC KEY-----";
  out += line_end;
  return out;
}

errors::Result<std::string> FormatAuthorizedKey(std::string_view public_key) {
  if (public_key.size() != kEd25519PublicKeySize) {
    return errors::Errorf("%w: %d bytes", ErrInvalidPublicKey, public_key.size());
  }
  // The blob is (4 + 11) + (4 + 32) = 51 bytes. The returned line has neither comment nor line
  // end; a caller adds those.
  std::string blob;
  AppendSSHString(blob, kSSHEd25519);
  AppendSSHString(blob, public_key);
  return std::string(kSSHEd25519) + " " + EncodeBase64(blob);
}

}  // namespace seam::crypto
