#include "testsupport/processes.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

fs::path ProcFile(pid_t pid, std::string_view file) { return fs::path("/proc") / std::to_string(pid) / file; }

// The text of one file of a process, nullopt when it cannot be read: a
// process that ends between the open and the read answers ESRCH, one gone
// before the open ENOENT (or EACCES where /proc hides it), and all mean
// "not there".
std::optional<std::string> ReadProcFile(pid_t pid, std::string_view file, std::uint64_t max_bytes) {
  auto fd = platform::OpenNoFollow(ProcFile(pid, file));
  if (!fd) return std::nullopt;
  auto text = platform::ReadAtMost(fd->get(), max_bytes);
  if (!text) return std::nullopt;
  return *std::move(text);
}

constexpr std::uint64_t kStatusBytes = 64 * 1024;

// The blank-separated fields of text, one at a time.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}
  std::string_view Next() {
    const auto start = rest_.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    rest_.remove_prefix(start);
    const auto end = std::min(rest_.find(' '), rest_.size());
    const std::string_view field = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return field;
  }
  template <typename Number>
  bool Next(Number& out) {
    const std::string_view field = Next();
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), out);
    return !field.empty() && error == std::errc() && end == field.data() + field.size();
  }

 private:
  std::string_view rest_;
};

// "pid (name) state parent group session ... starttime ...": the name may
// hold spaces and parentheses, so it ends at the last ") ". A stat cut
// short (read as its process went) is none.
std::optional<ProcessEntry> ParseStat(pid_t pid, std::string_view stat) {
  const auto open = stat.find(" (");
  const auto close = stat.rfind(") ");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessEntry entry{.pid = pid, .name = std::string(stat.substr(open + 2, close - open - 2))};
  Fields fields(stat.substr(close + 2));
  const std::string_view state = fields.Next();
  if (state.size() != 1) return std::nullopt;
  entry.state = state[0];
  if (!fields.Next(entry.parent) || !fields.Next(entry.group) || !fields.Next(entry.session)) return std::nullopt;
  // Fields 7 to 21, then the start time (field 22).
  for (int field = 7; field <= 21; ++field) {
    if (fields.Next().empty()) return std::nullopt;
  }
  if (!fields.Next(entry.startTime)) return std::nullopt;
  return entry;
}

}  // namespace

std::optional<ProcessEntry> Process(pid_t pid) {
  auto stat = ReadProcFile(pid, "stat", kStatusBytes);
  if (!stat) return std::nullopt;
  return ParseStat(pid, *stat);
}

std::vector<ProcessEntry> Processes() {
  std::vector<ProcessEntry> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [last, bad] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (name.empty() || bad != std::errc() || last != name.data() + name.size()) continue;
    if (auto entry = Process(pid)) found.push_back(*std::move(entry));
  }
  return found;
}

bool Ended(const ProcessEntry& process) { return process.state == 'Z' || process.state == 'X'; }

bool Running(pid_t pid) {
  const auto process = Process(pid);
  return process && !Ended(*process);
}

std::string CommandLine(pid_t pid) { return ReadProcFile(pid, "cmdline", UINT64_MAX).value_or(""); }

std::optional<std::string> Executable(pid_t pid) {
  std::error_code error;
  std::string exe = fs::read_symlink(ProcFile(pid, "exe"), error).string();
  if (error) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

namespace {

std::string ReadPidNamespace(const fs::path& link) {
  std::error_code error;
  std::string target = fs::read_symlink(link, error).string();
  return error ? std::string() : target;
}

}  // namespace

std::string PidNamespace(pid_t pid) { return ReadPidNamespace(ProcFile(pid, "ns/pid")); }

std::string PidNamespace() { return ReadPidNamespace("/proc/self/ns/pid"); }

std::vector<pid_t> NamespaceIds(pid_t pid) {
  const std::string status = ReadProcFile(pid, "status", kStatusBytes).value_or("");
  constexpr std::string_view kLine = "\nNSpid:";
  const auto at = status.find(kLine);
  if (at == std::string::npos) return {};
  const auto from = at + kLine.size();
  std::string ids = status.substr(from, status.find('\n', from) - from);
  for (char& c : ids) {
    if (c == '\t') c = ' ';
  }
  std::vector<pid_t> found;
  Fields fields(ids);
  for (pid_t id = 0; fields.Next(id);) found.push_back(id);
  return found;
}

}  // namespace testsupport
