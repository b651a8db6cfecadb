/*
 * Decides where a navigation may lead by splitting the address once and comparing its parts,
 * instead of matching prefixes of the raw text. The origin check and the web address check both
 * build on the parser, so an address it cannot split passes neither and ends up refused.
 */
#include "webshell/navigation.h"

#include <algorithm>
#include <cctype>

namespace webshell {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

std::optional<URI> ParseURI(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // The fragment goes first, so a "/" or "?" inside it is not taken for the start of a path or
  // query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto path_start = rest.find_first_of("/?");
  URI uri;
  uri.scheme = Lower(scheme);
  uri.authority = std::string(rest.substr(0, path_start));
  std::string_view tail = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  auto question = tail.find('?');
  uri.path = std::string(tail.substr(0, question));
  if (question != std::string_view::npos) uri.query = std::string(tail.substr(question + 1));
  if (uri.path.empty()) uri.path = "/";
  return uri;
}

bool SameOrigin(std::string_view uri, std::string_view origin) {
  auto a = ParseURI(uri);
  auto b = ParseURI(origin);
  // Two texts that cannot be parsed are not the same origin, even when they are equal.
  if (!a || !b) return false;
  // Host names compare without regard to case; userinfo or a port makes a
  // different authority.
  return a->scheme == b->scheme && Lower(a->authority) == Lower(b->authority) &&
         !a->authority.empty();
}

bool IsWebAddress(std::string_view uri) {
  auto parsed = ParseURI(uri);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  std::string_view authority = parsed->authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && authority.front() != ':';
}

// The own origin is tested first, so an http origin passed as own_origin stays in the window
// instead of opening outside.
Navigation ClassifyNavigation(std::string_view uri, std::string_view own_origin) {
  if (SameOrigin(uri, own_origin)) return Navigation::kAllow;
  if (IsWebAddress(uri)) return Navigation::kOpenOutside;
  return Navigation::kRefuse;
}

std::string PageURL(std::string_view path) {
  std::string url(kPageOrigin);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

}  // namespace webshell
