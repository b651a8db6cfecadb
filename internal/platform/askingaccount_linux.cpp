#include "platform/askingaccount.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>

namespace platform {

std::optional<uid_t> AskingAccount() {
  const pid_t parent = ::getppid();
  std::ifstream status("/proc/" + std::to_string(parent) + "/status");
  std::optional<uid_t> real;
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    const auto start = line.find_first_not_of(" \t", 4);
    if (start == std::string::npos) break;
    uid_t uid = 0;
    auto [end, err] = std::from_chars(line.data() + start, line.data() + line.size(), uid);
    if (err == std::errc() && (end == line.data() + line.size() || *end == '\t' || *end == ' ')) real = uid;
    break;
  }
  // A parent that ended before the read may have left its id to another
  // process; one still the parent after it is the one read.
  if (::getppid() != parent) return std::nullopt;
  // The start that waits for the read may go now (init is told nothing).
  if (parent > 1) ::kill(parent, kAskerReadSignal);
  return real;
}

}  // namespace platform
