// Text rules of the catalog: the safe-text rule and code-point lengths.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "seam/productcatalog/detail.h"
#include "seam/strictjson/utf8.h"

namespace seam::productcatalog::detail {
namespace {

// Control characters, format characters and the two separators. RE2 knows
// the Unicode general categories, so no table of our own is needed.
const RE2& UnsafeCharacter() {
  static const RE2 re(R"([\x{0}-\x{1f}\x{7f}-\x{9f}\p{Cf}\p{Zl}\p{Zp}])");
  return re;
}

// Whether a code point that the lead byte begins may be one UnsafeCharacter
// matches. For a lead of two or three bytes RE2 itself is asked, once, over
// every code point the lead begins, so that a text whose leads are all
// clear of it needs no scan (most scripts' letters: accented Latin, CJK);
// a lead of four bytes is always scanned. Continuation bytes and bytes that
// lead nothing valid answer false (the text is refused as invalid).
bool LeadToScan(unsigned char lead) {
  if (lead >= 0xF0) return true;
  if (lead < 0xC2) return false;
  // 0 not asked yet, 1 clear, 2 to scan; two threads asking at once find
  // the same answer.
  static std::array<std::atomic<std::uint8_t>, 256> verdicts{};
  std::atomic<std::uint8_t>& verdict = verdicts[lead];
  std::uint8_t known = verdict.load(std::memory_order_relaxed);
  if (known == 0) {
    const bool two = lead < 0xE0;
    const std::uint32_t first = two ? (lead - 0xC0u) << 6 : (lead - 0xE0u) << 12;
    std::string every;
    every.reserve(two ? 2 * 64 : 3 * 4096);
    for (std::uint32_t cp = std::max<std::uint32_t>(first, two ? 0x80 : 0x800); cp < first + (two ? 64 : 4096); ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // surrogates: no code points
      strictjson::utf8::Append(every, cp);
    }
    known = RE2::PartialMatch(every, UnsafeCharacter()) ? 2 : 1;
    verdict.store(known, std::memory_order_relaxed);
  }
  return known == 2;
}

}  // namespace

namespace {

// How many bytes from i on are plain ASCII without controls, counted in
// whole words of eight; the byte after them may be plain too.
std::size_t plainWords(std::string_view text, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  const std::size_t from = i;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    const std::uint64_t del = w ^ (kOnes * 0x7f);
    // A byte from 0x80 on, one below 0x20, one that is 0x7f (zero in del).
    if (((w | ((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHighs) != 0) break;
  }
  return i - from;
}

// The code points of a safe text, counted in the one pass that checks it;
// nothing when the text is not safe.
std::optional<std::size_t> safeCodePoints(std::string_view text) {
  std::size_t count = 0;
  bool scan = false;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Plain ASCII without controls is by far the common case.
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return std::nullopt;
      ++i;
      const std::size_t plain = plainWords(text, i);
      i += plain;
      count += plain;
      continue;
    }
    const std::size_t n = strictjson::utf8::ValidSequenceLength(text.substr(i));
    if (n == 0) return std::nullopt;
    if (!scan) scan = LeadToScan(c);
    i += n;
  }
  if (scan && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), UnsafeCharacter())) return std::nullopt;
  return count;
}

}  // namespace

bool safeText(std::string_view text) { return safeCodePoints(text).has_value(); }

std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool validText(std::string_view text, std::size_t min, std::size_t max) {
  // Every code point takes at least one byte and at most four.
  if (text.size() < min || text.size() / 4 > max) return false;
  const std::optional<std::size_t> n = safeCodePoints(text);
  return n && *n >= min && *n <= max;
}

}  // namespace seam::productcatalog::detail
