// Judges one path by the chain rule as whichever account runs it (tests
// run it through setpriv) and prints the verdict on one line:
//   ok <resolved path>
//   unsafe <owner|writer|loop|notfolder> <folder named>
//   error <message>
// "folder" resolves the path as folders above a caller's files
// (ResolveTrustedFolder), "path" as a path whose last component may be a
// link (ResolveTrustedPath).
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace {

const char* reasonName(platform::UnsafeFolder::Reason reason) {
  using Reason = platform::UnsafeFolder::Reason;
  switch (reason) {
    case Reason::kOtherOwner: return "owner";
    case Reason::kOtherWriter: return "writer";
    case Reason::kLinkLoop: return "loop";
    case Reason::kNotFolder: return "notfolder";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: platform_chain_probe folder|path <path>\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const std::filesystem::path path = argv[2];
  errors::Result<std::filesystem::path> resolved = std::filesystem::path();
  if (mode == "folder") {
    auto folder = platform::ResolveTrustedFolder(path);
    resolved = folder ? errors::Result<std::filesystem::path>(folder->path)
                      : errors::Result<std::filesystem::path>(std::unexpected(folder.error()));
  } else {
    resolved = platform::ResolveTrustedPath(path);
  }
  if (resolved) {
    std::printf("ok %s\n", resolved->c_str());
  } else if (const auto* unsafe = errors::As<platform::UnsafeFolder>(resolved.error())) {
    std::printf("unsafe %s %s\n", reasonName(unsafe->reason), unsafe->folder.c_str());
  } else {
    std::printf("error %s\n", resolved.error().Message().c_str());
  }
  return 0;
}
