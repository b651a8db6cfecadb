#include "platform/askingaccount.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace platform {

std::optional<uid_t> PromptsCaller() {
  const char* said = std::getenv("PKEXEC_UID");
  if (said == nullptr || *said < '0' || *said > '9') return std::nullopt;
  uid_t uid = 0;
  const char* end = said + std::strlen(said);
  auto [at, err] = std::from_chars(said, end, uid);
  if (err != std::errc() || at != end) return std::nullopt;
  return uid;
}

std::optional<uid_t> AskingAccount(std::optional<uid_t> said) {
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
  // An adopter of another account than the one the prompt names is no
  // asker, nor is a parent the prompt says nothing of.
  if (!said || real != said) return std::nullopt;
  return real;
}

}  // namespace platform
