// The app's data folders, written with "%ProgramData%" in the descriptor,
// as paths of this machine.
#include "appuninstall/removal.h"
#include "platform/knownfolders.h"

namespace appuninstall {

namespace {

// The prefix ends in its separator, so "%ProgramData%x\a" does not match; letter case counts.
constexpr std::string_view kProgramDataPrefix = "%ProgramData%\\";

// lexically_normal keeps a trailing separator ("/pd/a/.." becomes "/pd/"), which would spoil the
// comparisons below. "/" alone stays, as it would become empty.
std::string WithoutTrailingSeparators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

errors::Result<std::vector<std::string>> expandProgramData(const std::vector<std::string>& paths,
                                                           const std::filesystem::path& folder) {
  const std::string root = WithoutTrailingSeparators(folder.lexically_normal().string());
  // The closing "/" makes the prefix test end at a whole element: for the folder "/pd", "/pdx/a"
  // does not begin with "/pd/".
  const std::string below = root == "/" ? root : root + "/";
  std::vector<std::string> expanded;
  for (const auto& path : paths) {
    if (!path.starts_with(kProgramDataPrefix) || path.size() == kProgramDataPrefix.size()) {
      return errors::Errorf("%w: %q is not rooted at %%ProgramData%%", errPath, path);
    }
    std::filesystem::path joined = folder;
    std::string_view rest = std::string_view(path).substr(kProgramDataPrefix.size());
    while (!rest.empty()) {
      auto cut = rest.find('\\');
      auto piece = rest.substr(0, cut);
      // Doubled separators give empty pieces, which are skipped. A piece that begins with "/"
      // replaces all of joined, so the location can be judged only after the join.
      if (!piece.empty()) joined /= std::string(piece);
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    // With the folder "/pd", "%ProgramData%\A\..\..\etc" becomes "/etc", and "%ProgramData%\A\.."
    // becomes "/pd", the folder itself; both are refused.
    auto canonical = WithoutTrailingSeparators(joined.lexically_normal().string());
    // ".." may climb after the prefix test; only what stays below the
    // folder is a data folder of an app.
    if (!canonical.starts_with(below) || canonical.size() == below.size()) {
      return errors::Errorf("%w: %q expands outside %%ProgramData%%", errPath, path);
    }
    expanded.push_back(std::move(canonical));
  }
  return expanded;
}

errors::Result<std::vector<std::string>> PurgePaths(const appdescriptor::Descriptor& desc) {
  const auto& paths = desc.Windows.PurgePathsElevated;
  // Returned before the lookup, so an app without data folders does not fail where ProgramData is
  // unavailable.
  if (paths.empty()) return std::vector<std::string>{};
  auto folder = platform::GetKnownFolder(platform::KnownFolder::kProgramData);
  if (!folder || folder->empty()) return errors::New("appuninstall: ProgramData location is unavailable");
  return expandProgramData(paths, *folder);
}

}  // namespace appuninstall
