/*
 * Chooses a content type by comparing a name's extension with a fixed table, and finds a page file
 * by comparing a request path with the stored paths. Both search from the front and give the first
 * match, so a repeated path would hide the later entry.
 */
#include "pageassets/files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace pageassets {

namespace {

struct Type {
  std::string_view extension;
  std::string_view content_type;
};

// Module scripts refuse to run under a wrong type, and fonts and images are
// served with nosniff, so every extension the page build emits is listed.
constexpr std::array kTypes = {
    Type{".html", "text/html; charset=utf-8"},
    Type{".js", "text/javascript; charset=utf-8"},
    Type{".mjs", "text/javascript; charset=utf-8"},
    Type{".css", "text/css; charset=utf-8"},
    Type{".json", "application/json"},
    Type{".map", "application/json"},
    Type{".svg", "image/svg+xml"},
    Type{".png", "image/png"},
    Type{".jpg", "image/jpeg"},
    Type{".jpeg", "image/jpeg"},
    Type{".webp", "image/webp"},
    Type{".ico", "image/x-icon"},
    Type{".woff2", "font/woff2"},
    Type{".woff", "font/woff"},
    Type{".ttf", "font/ttf"},
    Type{".txt", "text/plain; charset=utf-8"},
};

}  // namespace

std::string_view ContentType(std::string_view name) {
  // Only the last path segment counts, so "folder.js/file" has no extension.
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  // A dot at position 0 starts a hidden name, not an extension: ".hidden" gets the fallback type.
  if (dot != std::string_view::npos && dot > 0) {
    std::string extension(base.substr(dot));
    // The lambda takes unsigned char because std::tolower is undefined for negative values.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const Type& t : kTypes) {
      if (t.extension == extension) return t.content_type;
    }
  }
  return "application/octet-stream";
}

Files::Files(std::vector<File> files) : files_(std::move(files)) {}

const File* Files::Lookup(std::string_view path) const {
  if (path.empty() || path.front() != '/') return nullptr;
  // Just one slash is removed, so "//index.html" becomes "/index.html" and matches nothing. The
  // pointer returned points into files_ and is valid only as long as that vector's elements.
  std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
  for (const File& f : files_) {
    if (f.path == name) return &f;
  }
  return nullptr;
}

}  // namespace pageassets
