// URL texts split into their parts, exactly as written.
#include "seam/productcatalog/url.h"

#include "seam/productcatalog/detail.h"

namespace seam::productcatalog {
namespace {

// Plain range tests keep the answer independent of the locale, which the <cctype> functions would
// not.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "%w" keeps ErrInvalidURL in the error chain, so a caller can test for it with errors::Is.
// ParseURL passes its whole input here, not the piece it was reading.
errors::Error Invalid(std::string_view text, std::string_view why) {
  return errors::Errorf("%w: %q: %s", ErrInvalidURL, text, why);
}

// Characters a host name may hold besides letters, digits and bytes of
// UTF-8 sequences: the unreserved and sub-delimiter characters.
bool HostChar(char c) {
  // char may be signed, in which case the byte 0xC3 would be negative and fail the comparison
  // without the cast.
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// "@" stays excluded, which is what refuses a second "@" in the authority. A "%" passes here
// singly; ValidEscapes then checks the two digits after it.
bool UserInfoChar(char c) { return HostChar(c) || c == ':' || c == '%'; }

// Percent escapes, where allowed, must be complete.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The size test must come first, since it guards both index reads. For "%4" at i = 0, i + 2 is
    // 2 and equals the size, so the escape is refused.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// True for an empty text, so "host:" with nothing after the colon has a valid port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::string LowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string URL::WithoutQuery() const {
  std::string out;
  if (!Scheme.empty()) out += LowerASCII(Scheme) + ":";
  if (HasAuthority) {
    out += "//";
    if (HasUserInfo) out += UserInfo + "@";
    out += Host;
    if (HasPort) out += ":" + Port;
  }
  out += Path;
  return out;
}

errors::Result<URL> ParseURL(std::string_view text) {
  // unsigned char keeps bytes of UTF-8 sequences from looking negative and so below 0x20. This
  // pass covers path, query and fragment too, whose characters get no other check in this
  // function.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Invalid(text, "control character");
  }
  URL url;
  std::string_view rest = text;

  // The fragment goes first because "?", ":" and "/" after a "#" belong to it: "a#b?c" has no
  // query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.HasFragment = true;
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  // A scheme is letters, digits, "+", "-" and "." after a first letter, up
  // to the first ":"; a ":" after a "/" or "?" belongs to a relative path.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return Invalid(text, "missing scheme");
      // Whatever precedes the colon counts as scheme, even when a host was meant: "localhost:80"
      // gives scheme "localhost" and path "80".
      url.Scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    bool ok = IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'));
    // Leaving the loop here keeps rest whole and Scheme empty, so "/a:b" is read as a path.
    if (!ok) break;
  }

  // Cutting the query before the authority is read ends the host of "//host?x/y" at the "?", not
  // at the later "/".
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.HasQuery = true;
    url.Query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    url.HasAuthority = true;
    rest.remove_prefix(2);
    std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    // The path keeps its leading "/"; without one the authority takes all of rest and the path is
    // empty.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    // Taking the last "@" leaves an earlier one inside userinfo, where UserInfoChar refuses it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.HasUserInfo = true;
      std::string_view userinfo = authority.substr(0, at);
      for (char c : userinfo) {
        if (!UserInfoChar(c)) return Invalid(text, "invalid character in user information");
      }
      if (!ValidEscapes(userinfo)) return Invalid(text, "invalid escape in user information");
      url.UserInfo = std::string(userinfo);
      authority.remove_prefix(at + 1);
    }

    std::string_view host = authority;
    std::string_view hostname;
    // Brackets need their own branch because the colons of an IPv6 address would be mistaken for
    // the port mark. "[::1]:443" gives host "[::1]", hostname "::1" and port "443".
    if (host.starts_with("[")) {
      std::size_t close = host.find(']');
      if (close == std::string_view::npos) return Invalid(text, "missing \"]\" in host");
      hostname = host.substr(1, close - 1);
      for (char c : hostname) {
        if (!(IsHex(c) || c == ':' || c == '.' || c == '%' || IsAlpha(c) || IsDigit(c))) {
          return Invalid(text, "invalid character in IPv6 host");
        }
      }
      std::string_view after = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return Invalid(text, "invalid text after IPv6 host");
        url.HasPort = true;
        url.Port = std::string(after.substr(1));
      }
    } else {
      // With the last colon taken as port mark, "a:b:80" leaves "a:b" as host, and HostChar
      // refuses the remaining colon.
      if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        url.HasPort = true;
        url.Port = std::string(host.substr(colon + 1));
        host = host.substr(0, colon);
      }
      for (char c : host) {
        if (!(HostChar(c) || c == '%')) return Invalid(text, "invalid character in host");
      }
      if (!ValidEscapes(host)) return Invalid(text, "invalid escape in host");
      hostname = host;
    }
    if (!AllDigits(url.Port)) return Invalid(text, "invalid port");
    url.Host = std::string(host);
    url.Hostname = std::string(hostname);
  }

  url.Path = std::string(rest);
  return url;
}

}  // namespace seam::productcatalog

namespace seam::productcatalog::detail {

bool secureWebAddress(std::string_view destination) {
  if (codePoints(destination) > 2048 || !safeText(destination)) return false;
  auto url = ParseURL(destination);
  return url && LowerASCII(url->Scheme) == "https" && url->HasAuthority && !url->Hostname.empty() &&
         !url->HasUserInfo;
}

}  // namespace seam::productcatalog::detail
