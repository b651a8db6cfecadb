/*
 * Packs a script and its arguments into one Base64 value. The arguments are first bound to an
 * array in the command text, then that whole text is turned from UTF-8 into UTF-16LE and encoded
 * again, so each argument ends up as Base64 twice over. No state is kept between calls, and the
 * same input gives the same output.
 */
#include "powershellcommand/powershellcommand.h"

#include "seam/crypto/encoding.h"

namespace powershellcommand {

namespace {

// UTF-8 to UTF-16 code units, little-endian; a byte that starts no valid
// sequence becomes U+FFFD, as the system's own conversion does.
std::string Utf16LE(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto unit = [&out](char16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    auto continuation = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && continuation(i + 1)) {
      cp = ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
      char32_t v = ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      // Overlong forms and surrogates are refused here. For ED A0 80 v is 0xD800, so cp stays
      // U+FFFD and len stays 1; the two bytes left over then become a U+FFFD each.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
      char32_t v = ((b & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
                   (byte(i + 3) & 0x3Fu);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    if (cp >= 0x10000) {
      // A code point past the first plane needs a surrogate pair: U+1F600 less 0x10000 is 0xF600,
      // which gives 0xD83D and 0xDE00.
      cp -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string InvocationText(std::string_view script, const std::vector<std::string>& args) {
  std::string text = "$ProgressPreference = 'SilentlyContinue'\n$__quorvantideArgs = @(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ",";
    // Base64 holds no quote, so the literal needs no doubling.
    text += "[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" + seam::crypto::EncodeBase64(args[i]) +
            "'))";
  }
  // With no arguments this closes an empty array, and the splat passes nothing.
  text += ")\n";
  text += script;
  text += " @__quorvantideArgs";
  return text;
}

std::string EncodeCommand(std::string_view text) { return seam::crypto::EncodeBase64(Utf16LE(text)); }

std::string EncodeInvocation(std::string_view script, const std::vector<std::string>& args) {
  return EncodeCommand(InvocationText(script, args));
}

}  // namespace powershellcommand
