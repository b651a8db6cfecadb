#include <grp.h>
#include <pwd.h>

#include "platform/detachedstart.h"
#include "platformsteps/relaunch.h"

namespace platformsteps {

errors::Result<void> StartAsDesktopUser(const std::filesystem::path& program, const DesktopProfile& user) {
  if (user.uid == 0) return ErrNeverAsRoot;
  // The account's supplementary groups, as a login would give them; an
  // account the user database does not know gets its group alone.
  std::vector<gid_t> groups = {user.gid};
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(user.uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    int count = 64;
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, user.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(pw.pw_name, user.gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  TRY(platform::StartDetached({.argv = {program.string()},
                               .env = user.environment,
                               .workingDir = "/",
                               .account = platform::DetachedAccount{user.uid, user.gid, groups}}));
  return errors::Ok();
}

}  // namespace platformsteps
