/*
 * Converts bytes to and from Base64 and hexadecimal text. Base64 works on groups of 3 bytes and 4
 * characters held in one 24-bit number, with a reverse table built from the same alphabet the
 * encoder uses. Both hex decoders share one routine and differ only in whether they accept upper
 * case. The decoders return an error at the first fault and never a partial result.
 */
#include "seam/crypto/encoding.h"

#include <array>
#include <cstdint>

namespace seam::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit value, or to -1 outside the alphabet. "=" is also -1, so
// padding in a wrong place fails as an invalid character.
constexpr std::array<int, 256> MakeTable() {
  std::array<int, 256> t{};
  for (int& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<int, 256> kValues = MakeTable();

int HexValue(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

errors::Result<std::string> DecodeHexCase(std::string_view text, bool lower_only) {
  // The even length is what makes text[i + 1] in the loop a valid index. Empty text passes and
  // gives an empty string.
  if (text.size() % 2 != 0) return errors::Errorf("%w: odd length %d", ErrInvalidHex, text.size());
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i], lower_only);
    int lo = HexValue(text[i + 1], lower_only);
    if (hi < 0 || lo < 0) {
      // Names the first bad digit of the pair: "0g" reports offset 1, "zz" offset 0.
      return errors::Errorf("%w: invalid digit at offset %d", ErrInvalidHex, hi < 0 ? i : i + 1);
    }
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char matters where char is signed: 0xFF would otherwise widen to
  // 0xFFFFFFFF and overwrite the neighbouring bytes in v.
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters: "f" is 0x66, its bits split into 25 and 32, and the text is
    // "Zg==".
    std::uint32_t v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes fill three characters: "fo" gives 25, 38 and 60, so the text is "Zm8=".
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

errors::Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return errors::Errorf("%w: length %d is not a multiple of 4", ErrInvalidBase64, text.size());
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the last group. It adds zero bits, so n
      // below keeps its layout.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, any other character is refused: "Zm=v" fails at offset 3. The
      // unsigned cast keeps bytes above 0x7F inside the table.
      v[k] = pad > 0 ? -1 : kValues[static_cast<unsigned char>(c)];
      if (v[k] < 0) return errors::Errorf("%w: invalid character at offset %d", ErrInvalidBase64, i + k);
    }
    if (pad == 1 && text[i + 2] == '=') {
      return errors::Errorf("%w: invalid padding", ErrInvalidBase64);
    }
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // The bits that padding leaves unused must be zero: one text per value.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
      return errors::Errorf("%w: non-canonical final character", ErrInvalidBase64);
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    // Each padding character stands for one byte less, so a group yields 3, 2 or 1 bytes.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    out += kDigits[u >> 4];
    out += kDigits[u & 15];
  }
  return out;
}

errors::Result<std::string> DecodeHex(std::string_view text) { return DecodeHexCase(text, false); }
errors::Result<std::string> DecodeLowerHex(std::string_view text) { return DecodeHexCase(text, true); }

// Tests the digits only. Odd lengths pass, so a true result does not mean that DecodeLowerHex will
// accept the text; empty text is the reverse, refused here but decoded there.
bool IsLowerHex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (HexValue(c, true) < 0) return false;
  }
  return true;
}

}  // namespace seam::crypto
