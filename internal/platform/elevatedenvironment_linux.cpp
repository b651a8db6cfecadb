#include "platform/elevatedenvironment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace platform {

namespace {

constexpr std::string_view kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";
// Our programs speak English; the C library's own locale needs no file.
constexpr std::string_view kLocale = "C.UTF-8";

std::string RootHome() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(0, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && pw.pw_dir != nullptr &&
      pw.pw_dir[0] == '/') {
    return pw.pw_dir;
  }
  return "/root";
}

std::vector<std::string> ThisEnvironment() {
  std::vector<std::string> from;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) from.emplace_back(*e);
  return from;
}

}  // namespace

std::vector<std::string> ChosenEnvironment(std::string_view home, std::span<const KeptVariable> kept,
                                           std::span<const std::string> from) {
  std::vector<std::string> env{"PATH=" + std::string(kSystemPath), "HOME=" + std::string(home),
                               "LANG=" + std::string(kLocale)};
  for (const auto& variable : kept) {
    auto entry = std::find_if(from.begin(), from.end(), [&](const std::string& e) {
      return e.size() > variable.name.size() && e.starts_with(variable.name) && e[variable.name.size()] == '=';
    });
    if (entry != from.end()) env.push_back(*entry);
  }
  return env;
}

std::vector<std::string> ChosenEnvironment(std::string_view home, std::span<const KeptVariable> kept) {
  return ChosenEnvironment(home, kept, ThisEnvironment());
}

std::vector<std::string> ElevatedEnvironment(std::span<const KeptVariable> kept, std::span<const std::string> from) {
  return ChosenEnvironment(RootHome(), kept, from);
}

void SealElevatedEnvironment(std::span<const KeptVariable> kept, std::span<const KeptVariable> more) {
  // What root makes is readable by all and writable by root alone, whatever
  // umask the caller had: a loose one would make folders that every later
  // change refuses as others may write them.
  ::umask(022);
  if (::geteuid() != 0) return;
  std::vector<KeptVariable> named(kept.begin(), kept.end());
  named.insert(named.end(), more.begin(), more.end());
  const auto env = ElevatedEnvironment(named, ThisEnvironment());
  ::clearenv();
  for (const auto& entry : env) {
    const auto equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
}

}  // namespace platform
