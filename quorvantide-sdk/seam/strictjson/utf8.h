// UTF-8 helpers shared by the JSON reader and the schema validator.
//
// Valid means RFC 3629: shortest form only, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace seam::strictjson::utf8 {

// The length (1 to 4) of the valid sequence at the start of s, or 0.
std::size_t ValidSequenceLength(std::string_view s);
bool IsValid(std::string_view s);
// The number of code points of valid UTF-8 text; nullopt when invalid.
std::optional<std::size_t> CountCodePoints(std::string_view s);
// Decodes the sequence at the start of s: the code point and its length;
// nullopt when s does not start with a valid sequence.
std::optional<std::pair<char32_t, std::size_t>> Decode(std::string_view s);
// Appends the encoding of cp (which must not be a surrogate).
void Append(std::string& out, std::uint32_t cp);

// Unicode white space (the White_Space property: the ASCII blanks and line
// ends, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000).
bool IsSpace(char32_t cp);
// s without leading and trailing Unicode white space; an invalid byte ends
// the trimming on its side, as it is no white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace seam::strictjson::utf8
