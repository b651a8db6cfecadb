#include "testsupport/processes.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "pid (name) state parent group ...": the name may hold spaces and
// parentheses, so it ends at the last ") ".
std::optional<ProcessEntry> ParseStat(pid_t pid, const std::string& stat) {
  const auto open = stat.find(" (");
  const auto close = stat.rfind(") ");
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry entry{.pid = pid, .name = stat.substr(open + 2, close - open - 2)};
  long parent = 0;
  long group = 0;
  if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &entry.state, &parent, &group) != 3) return std::nullopt;
  entry.parent = static_cast<pid_t>(parent);
  entry.group = static_cast<pid_t>(group);
  return entry;
}

}  // namespace

std::vector<ProcessEntry> Processes() {
  std::vector<ProcessEntry> found;
  std::error_code error;
  for (const auto& dir : fs::directory_iterator("/proc", error)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto entry = ParseStat(pid, ReadAll(dir.path() / "stat"))) found.push_back(*entry);
  }
  return found;
}

bool Ended(const ProcessEntry& process) { return process.state == 'Z' || process.state == 'X'; }

std::string CommandLine(pid_t pid) { return ReadAll(fs::path("/proc") / std::to_string(pid) / "cmdline"); }

std::optional<std::string> Executable(pid_t pid) {
  std::error_code error;
  std::string exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error).string();
  if (error) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

}  // namespace testsupport
