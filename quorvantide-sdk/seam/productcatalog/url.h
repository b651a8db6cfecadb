// A strict reader of absolute and relative URL texts (RFC 3986 shape).
//
// ParseURL splits a text into scheme, user information, host, port, path,
// query and fragment without decoding or normalising anything, so that
// rules can ask exactly what was written: whether a user-information part
// is present even when empty, whether a query or fragment is present even
// when empty, and the host without its port and without the brackets of an
// IPv6 literal. It refuses control characters anywhere, blanks in the
// scheme and authority, characters a host may not hold, malformed percent
// escapes in the host and a port that is not all digits. It does not
// resolve names or check that a host exists.
//
//   auto url = TRY(productcatalog::ParseURL("https://www.ostrevale.com:443/zevko"));
//   url.Hostname;  // "www.ostrevale.com"
#pragma once

#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace seam::productcatalog {

inline const errors::Error ErrInvalidURL = errors::New("product catalog: invalid URL");

struct URL {
  std::string Scheme;  // as written; empty for a relative reference
  bool HasAuthority = false;  // "//" followed the scheme (or began the text)
  bool HasUserInfo = false;   // an "@" stood in the authority
  std::string UserInfo;
  std::string Host;      // as written, brackets of an IPv6 literal kept, without the port
  std::string Hostname;  // Host without brackets
  bool HasPort = false;  // a ":" followed the host
  std::string Port;      // digits, possibly empty
  std::string Path;
  bool HasQuery = false;
  std::string Query;
  bool HasFragment = false;
  std::string Fragment;

  // Scheme in lower case, "://", host, ":" and port when present, path.
  // Query and fragment are left out.
  std::string WithoutQuery() const;
};

errors::Result<URL> ParseURL(std::string_view text);

// ASCII lower case.
std::string LowerASCII(std::string_view text);

}  // namespace seam::productcatalog
