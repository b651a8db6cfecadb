// The page's files as the program holds them: a fixed table of paths,
// content types and bytes. The build embeds the Vite output of `frontend`
// into such a table (frontend.h); tests make small tables of their own.
// Lookup is an exact match on the table: no file system is consulted, so no
// request path can reach anything but the embedded files.
#pragma once

#include <string_view>
#include <vector>

namespace pageassets {

struct File {
  std::string_view path;          // relative, "/"-separated: "assets/index-3f2a.js"
  std::string_view content_type;  // "text/javascript; charset=utf-8"
  std::string_view bytes;
};

// The content type of a file name, by its extension (letter case ignored);
// "application/octet-stream" for an unknown one.
std::string_view ContentType(std::string_view name);

class Files {
 public:
  Files() = default;
  // The views must outlive the table (the embedded tables are static).
  explicit Files(std::vector<File> files);

  // The file that answers a request path: "/" answers "index.html", every
  // other path names its file with one leading "/". Gives nullptr when no
  // file matches exactly.
  const File* Lookup(std::string_view path) const;

  const std::vector<File>& All() const { return files_; }

 private:
  std::vector<File> files_;
};

}  // namespace pageassets
