// Texts the client builds from what the node sends: the refusal text in an
// error and the request targets, redirects included.
#include <algorithm>
#include <cctype>

#include "nodeclient/detail.h"
#include "seam/strictjson/utf8.h"

namespace nodeclient::detail {

namespace {

// Applies to the Location as received. Escaping comes later and can make the target longer, as one
// non-ASCII byte becomes three characters.
constexpr int kMaxRedirectTargetBytes = 8192;

// Unlike std::isspace, does not depend on the locale and accepts negative char values, which bytes
// from 0x80 up are where char is signed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Writes exactly the given number of digits, highest first and padded with zeros: 0x1b with 4
// digits uses the shifts 12, 8, 4, 0 and gives "001b". Bits above those digits are lost, so the
// caller must pass enough of them.
void appendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Removes "." and ".." segments as RFC 3986 5.2.4 does.
std::string removeDotSegments(std::string_view path) {
  // Used as a stack of views into path: "/a/b/../c" pushes a and b, pops b, pushes c and yields
  // "/a/c".
  std::vector<std::string_view> segments;
  std::size_t start = 1;  // path begins with "/"
  // The comparison includes path.size() so that a final "/" still yields one last, empty segment:
  // "/a/" keeps its slash and "/" stays "/".
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (segment == "..") {
      // A ".." above the root is dropped without an error. As the last segment it leaves an empty
      // one behind, so "/a/b/.." becomes "/a/" and not "/a".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (segment == ".") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (auto s : segments) out.append("/").append(s);
  return out.empty() ? "/" : out;
}

// Bytes a request target may not hold as they are (space, non-ASCII) are
// percent-encoded.
std::string escapeTarget(std::string_view target) {
  std::string out;
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    // "%" is left alone, so a target that is already encoded is not encoded twice: "%20" stays
    // "%20".
    if (u == ' ' || u >= 0x80) {
      appendHex(out, "%", u, 2);
      // Percent-encoding is upper-case by convention.
      std::transform(out.end() - 2, out.end(), out.end() - 2, [](char h) { return std::toupper(h); });
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string refusalText(std::string_view body) {
  while (!body.empty() && isSpace(body.front())) body.remove_prefix(1);
  while (!body.empty() && isSpace(body.back())) body.remove_suffix(1);
  std::string out;
  out.reserve(body.size());
  while (!body.empty()) {
    // Only one byte is given up on a decoding error, and decoding resumes at the next one, so
    // valid text after a bad byte survives. A character cut in two by the body limit ends up as
    // escaped bytes, such as "\xc3".
    auto decoded = seam::strictjson::utf8::Decode(body);
    if (!decoded) {
      appendHex(out, "\\x", static_cast<unsigned char>(body.front()), 2);
      body.remove_prefix(1);
      continue;
    }
    auto [cp, length] = *decoded;
    switch (cp) {
      // Doubled so that a backslash sent by the node cannot be mistaken for an escape added here.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // C0 and C1 controls, DEL and the Unicode line and paragraph
        // separators would break the line or steer a terminal.
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
          appendHex(out, "\\u", cp, 4);
        } else {
          out.append(body.substr(0, length));
        }
    }
    body.remove_prefix(length);
  }
  return out;
}

std::string runsSummaryPath(int limit) {
  if (limit > 0) return errors::Sprintf("%s?limit=%d", "/v1/runs/summary", limit);
  return "/v1/runs/summary";
}

// Takes the location apart from left to right (scheme, authority, query, path), fills what is
// missing from the current target and normalises the path last. The result holds a host and a path
// with its query.
errors::Result<Target> resolveRedirect(const Target& current, std::string_view location) {
  if (location.size() > kMaxRedirectTargetBytes) return errors::New("redirect location too long");
  // Has to come before anything is built from the location: escapeTarget lets control bytes
  // through, and a CR LF in the target would end the request line and start a new header field.
  for (char c : location) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return errors::Errorf("invalid control character in redirect location %q", location);
  }
  // Cut before the rest is parsed, so that a ":", "/" or "?" inside the fragment has no say in the
  // split.
  if (auto hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);

  Target next{current.host, ""};
  std::string_view rest = location;
  // A scheme is letters, digits, "+", "-" and "." before the first ":",
  // which comes before any "/", "?".
  auto colon = rest.find(':');
  auto first_delim = rest.find_first_of("/?");
  // In "next?t=12:30" the "?" at 4 precedes the colon at 9, so the text is a relative reference
  // and not a scheme.
  if (colon != std::string_view::npos && colon > 0 && (first_delim == std::string_view::npos || colon < first_delim) &&
      std::isalpha(static_cast<unsigned char>(rest[0]))) {
    std::string scheme(rest.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http") return errors::Errorf("unsupported protocol scheme %q in redirect", scheme);
    rest.remove_prefix(colon + 1);
    if (rest.substr(0, 2) != "//") return errors::Errorf("redirect location %q names no host", location);
  }
  std::string_view query;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // Drops user information up to the last "@" and keeps a port: "u:p@node:80" gives the host
    // "node:80".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty() || authority.find(' ') != std::string_view::npos) {
      return errors::Errorf("redirect location %q names no valid host", location);
    }
    next.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The query is set aside with its "?" and appended again after the dot segments are removed, so
  // "/../" inside a query stays as it was sent.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  std::string path;
  if (rest.empty()) {
    // "?x" keeps the current path; a new host without a path is its root.
    if (next.host != current.host || location.substr(0, 2) == "//" || location.find("://") != std::string_view::npos) {
      path = "/";
    } else {
      // The old query does not carry over: "?c=2" on "/a?b=1" gives "/a?c=2".
      path = current.path.substr(0, current.path.find('?'));
    }
  } else if (rest.front() == '/') {
    path = std::string(rest);
  } else {
    // From "/v1/runs/summary?limit=20", the location "../facts" is joined to "/v1/runs/../facts"
    // and later reduced to "/v1/facts". The query goes first because a "/" in it would mislead
    // rfind.
    std::string base = current.path.substr(0, current.path.find('?'));
    path = base.substr(0, base.rfind('/') + 1) + std::string(rest);
  }
  // removeDotSegments skips the first character unseen, so a path without a leading "/" would lose
  // a letter there.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  next.path = escapeTarget(removeDotSegments(path) + std::string(query));
  return next;
}

}  // namespace nodeclient::detail
