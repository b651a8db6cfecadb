// Strict Base64 (RFC 4648 section 4) and hexadecimal text.
//
// DecodeBase64 takes only the standard alphabet with "=" padding: no white
// space or line ends, no missing or surplus padding, and the unused bits of
// the last character must be zero, so every byte string has exactly one
// accepted text. DecodeHex takes an even number of hexadecimal digits of
// either case; DecodeLowerHex refuses upper-case digits. Encoders write the
// canonical form (padding, lower case).
#pragma once

#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace seam::crypto {

inline const errors::Error ErrInvalidBase64 = errors::New("crypto: invalid base64 text");
inline const errors::Error ErrInvalidHex = errors::New("crypto: invalid hexadecimal text");

std::string EncodeBase64(std::string_view bytes);
errors::Result<std::string> DecodeBase64(std::string_view text);

std::string EncodeHex(std::string_view bytes);
errors::Result<std::string> DecodeHex(std::string_view text);
errors::Result<std::string> DecodeLowerHex(std::string_view text);
// Whether text is non-empty and only 0-9 and a-f (any length).
bool IsLowerHex(std::string_view text);

}  // namespace seam::crypto
