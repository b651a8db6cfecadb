#include "machine_program.h"

#include <sys/stat.h>

#include <algorithm>

namespace windowtestbed {

namespace {

namespace fs = std::filesystem;

// Whether every folder from "/" down to path's own was made by root and is
// open to no one else's changes (a sticky folder such as /tmp keeps each
// entry its owner's), and path itself is root's.
bool RootsAlone(const fs::path& path) {
  fs::path at = path.root_path();
  const fs::path relative = path.relative_path();
  for (auto part = relative.begin();; ++part) {
    struct stat held {};
    if (::lstat(at.c_str(), &held) != 0 || held.st_uid != 0) return false;
    if (part == relative.end()) return true;
    if (S_ISDIR(held.st_mode) && (held.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (held.st_mode & S_ISVTX) == 0) {
      return false;
    }
    at /= *part;
  }
}

}  // namespace

// Whether program, as the account names it, is one of the machine's: under
// its root or its system folder (the build's stand-ins, which elevate
// themselves by their own path), both as named and as the kernel resolves
// it, with root alone able to have laid anything on the way; the account
// cannot have put a link to another program there: in a sticky folder (the
// machine's pipes folder is everyone's) only root's own entries count.
bool IsMachinesProgram(const std::vector<fs::path>& roots, const fs::path& program) {
  if (!program.is_absolute() || program.lexically_normal() != program) return false;
  std::error_code ec;
  const fs::path resolved = fs::canonical(program, ec);
  if (ec) return false;
  const auto under = [&roots](const fs::path& path) {
    return std::any_of(roots.begin(), roots.end(), [&path](const fs::path& root) {
      const auto relative = path.lexically_relative(root);
      return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
    });
  };
  return under(program) && under(resolved) && RootsAlone(program) && RootsAlone(resolved);
}

}  // namespace windowtestbed
