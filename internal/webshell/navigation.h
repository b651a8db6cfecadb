// Where the window's web view may go. The page lives on the window's own
// origin (the custom scheme "quorvantide" with the host "app"); every
// navigation elsewhere is refused, and an outside "http" or "https" address
// is handed to the default browser instead. The bridge answers only
// requests that come from that origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace webshell {

inline constexpr std::string_view kPageScheme = "quorvantide";
inline constexpr std::string_view kPageOrigin = "quorvantide://app";
// Where the page posts its bound calls (see bindings/dispatcher.h).
inline constexpr std::string_view kBridgePath = "/__bridge/call";

struct URI {
  std::string scheme;     // lower case
  std::string authority;  // as written, between "//" and the path
  std::string path;       // "/" when empty
  std::string query;
};

// Splits an absolute URI "scheme://authority/path?query#fragment". Gives
// nothing for a text without a scheme or without "//".
std::optional<URI> ParseURI(std::string_view text);

// True when the URI lies on origin ("scheme://authority", exact authority).
bool SameOrigin(std::string_view uri, std::string_view origin);

enum class Navigation {
  kAllow,        // the window's own page
  kOpenOutside,  // an http(s) address: the default browser opens it
  kRefuse,       // anything else
};

Navigation ClassifyNavigation(std::string_view uri, std::string_view own_origin = kPageOrigin);

// True for an "http" or "https" address with a host.
bool IsWebAddress(std::string_view uri);

// The address of a page path on the window's origin: "/" gives
// "quorvantide://app/".
std::string PageURL(std::string_view path);

}  // namespace webshell
