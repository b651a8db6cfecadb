#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <system_error>

#include "platform/knownfolders.h"
#include "platformsteps/transaction_root.h"

namespace platformsteps {

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> ReadKeyValues(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

bool GraphicalUserSession(const std::map<std::string, std::string>& s) {
  auto at = [&](const char* key) {
    auto it = s.find(key);
    return it == s.end() ? std::string() : it->second;
  };
  auto type = at("TYPE");
  return at("CLASS") == "user" && (type == "x11" || type == "wayland" || type == "mir");
}

// The display variables the session's programs run with, from the
// environment of the session's leader when that is a process of the
// session's own account (so another account's values never count): the
// Wayland socket's name, the X display and the display manager's
// Xauthority file. They go only to the program started as that account.
std::vector<std::string> LeaderDisplay(const std::string& leader, uid_t uid) {
  pid_t pid = 0;
  auto [end, err] = std::from_chars(leader.data(), leader.data() + leader.size(), pid);
  if (leader.empty() || err != std::errc() || end != leader.data() + leader.size() || pid <= 0) return {};
  const fs::path proc = fs::path("/proc") / leader;
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != uid) return {};
  std::ifstream in(proc / "environ", std::ios::binary);
  std::string entry;
  std::vector<std::string> display;
  while (std::getline(in, entry, '\0')) {
    for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY="}) {
      if (entry.starts_with(name) && entry.size() > std::string_view(name).size() &&
          entry.find('\n') == std::string::npos) {
        display.push_back(entry);
      }
    }
  }
  return display;
}

bool Names(const std::vector<std::string>& environment, std::string_view prefix) {
  return std::any_of(environment.begin(), environment.end(), [&](const auto& e) { return e.starts_with(prefix); });
}

}  // namespace

std::optional<DesktopProfile> AccountProfile(uid_t uid) {
  // The account's own home, from the user database: nothing of the
  // updater's environment names the folder.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  fs::path home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  if (!home.is_absolute()) return std::nullopt;
  // The same folder the program keeps its transactions in, by one rule.
  auto config = platform::AccountConfigFolder(uid);
  if (!config) return std::nullopt;
  std::vector<std::string> env = {"HOME=" + home.string(), "USER=" + std::string(pw.pw_name),
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "XDG_RUNTIME_DIR=/run/user/" + std::to_string(uid)};
  return DesktopProfile{uid, pw.pw_gid, *config, std::move(env)};
}

std::vector<DesktopProfile> AskersProfiles(const std::vector<DesktopProfile>& sessions, std::optional<uid_t> asking) {
  // Nobody known asked: no profile is anyone's to look in.
  if (!asking || *asking == 0) return {};
  for (const auto& profile : sessions) {
    if (profile.uid == *asking) return {profile};
  }
  auto profile = AccountProfile(*asking);
  if (!profile) return {};
  return {*profile};
}

errors::Result<std::filesystem::path> LogindSessionsFolder() {
  return TRY(platform::MachineRoot()) / "run/systemd/sessions";
}

errors::Result<DesktopProfile> PkexecDesktopUser(const std::vector<DesktopProfile>& sessions, const char* pkexecUid) {
  std::string_view text = pkexecUid != nullptr ? pkexecUid : "";
  uid_t uid = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || uid == 0) return ErrNoDesktopUser;
  for (const auto& profile : sessions) {
    if (profile.uid == uid) return profile;
  }
  auto profile = AccountProfile(uid);
  if (!profile) return ErrNoDesktopUser;
  return *profile;
}

errors::Result<std::vector<DesktopProfile>> LogindDesktopProfiles(const fs::path& sessionsDir) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(sessionsDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errors::New("quorvantide-updater: cannot inspect desktop sessions");
  }
  std::sort(files.begin(), files.end());
  std::vector<DesktopProfile> profiles;
  for (const auto& file : files) {
    auto session = ReadKeyValues(file);
    if (!GraphicalUserSession(session)) continue;
    const auto& uidText = session["UID"];
    uid_t uid = 0;
    auto [end, err] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
    if (err != std::errc() || end != uidText.data() + uidText.size() || uidText.empty()) continue;
    auto profile = AccountProfile(uid);
    if (!profile) continue;
    bool seen = std::any_of(profiles.begin(), profiles.end(), [&](const auto& p) { return p.roaming == profile->roaming; });
    if (seen) continue;
    auto display = LeaderDisplay(session["LEADER"], uid);
    // What the leader does not say, logind's record does; the usual first
    // Wayland socket is the last resort.
    if (!Names(display, "DISPLAY=") && !session["DISPLAY"].empty()) display.push_back("DISPLAY=" + session["DISPLAY"]);
    if (session["TYPE"] == "wayland" && !Names(display, "WAYLAND_DISPLAY=")) {
      display.push_back("WAYLAND_DISPLAY=wayland-0");
    }
    profile->environment.insert(profile->environment.end(), display.begin(), display.end());
    profiles.push_back(std::move(*profile));
  }
  if (profiles.empty()) return ErrTransactionUnavailable;
  return profiles;
}

}  // namespace platformsteps
