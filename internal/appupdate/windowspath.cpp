#include "appupdate/windowspath.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace appupdate {

namespace {

// Lexical cleaning with "/" as the only separator, as Go's path.Clean.
std::string cleanSlashed(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    auto element = path.substr(i, next - i);
    i = next + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out.empty() ? "." : out;
}

// The text with each code point simply case-folded; bytes that are no
// UTF-8 are kept as they are.
std::u32string folded(std::string_view text) {
  std::u32string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out.push_back(static_cast<char32_t>(0x110000 + bytes[start]));
      i = start + 1;
      continue;
    }
    out.push_back(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  }
  return out;
}

}  // namespace

std::string windowsJoin(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return "";
  auto out = cleanSlashed(joined);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string windowsClean(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return cleanSlashed(slashed);
}

bool sameWindowsPath(std::string_view left, std::string_view right) {
  return folded(windowsClean(left)) == folded(windowsClean(right));
}

}  // namespace appupdate
