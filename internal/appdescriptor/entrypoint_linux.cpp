// The host's path join for entry points. On Linux the separator is "/", so
// the backslash-separated segments are joined with "/" and the result is
// cleaned lexically, as the Windows join cleans with "\". Windows takes
// ".." from the text; the kernel here takes it from the folder a link led
// to, so a root holding ".." is first read as the kernel reads it, and the
// cleaning then names the folder that an open of the joined path reaches.
#include "appdescriptor/appdescriptor.h"
#include "pathclean/pathclean.h"
#include "platform/files.h"

namespace appdescriptor {

std::filesystem::path Windows::EntryPointUnder(const std::filesystem::path& root) const {
  const std::string root_text = platform::HasDotDot(root.native()) ? platform::KernelPath(root.native()) : root.string();
  std::vector<std::string_view> parts = {root_text};
  std::string_view rest = EntryPoint;
  while (true) {
    size_t cut = rest.find('\\');
    parts.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return std::filesystem::path(pathclean::Join(parts));
}

}  // namespace appdescriptor
