#include "testsupport/waits.h"

#include <sys/syscall.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

bool LockWaiterOn(ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string suffix = ":" + std::to_string(ino) + " ";
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(suffix) != std::string::npos) return true;
  }
  return false;
}

namespace {

// /proc/<tid>/syscall: "running", or the number of the call the task is
// blocked in and its arguments (-1 when blocked outside a call); no file
// once the task has ended.
std::optional<std::string> SyscallOf(pid_t tid) {
  std::ifstream file("/proc/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(file >> first) || first == "running") return std::nullopt;
  return first;
}

}  // namespace

bool Blocked(pid_t tid) { return SyscallOf(tid).has_value(); }

bool Sleeping(pid_t tid) {
  const auto call = SyscallOf(tid);
  return call && (*call == std::to_string(SYS_nanosleep) || *call == std::to_string(SYS_clock_nanosleep));
}

bool TcpQueuesEmpty(int port) {
  // "sl local_address rem_address st tx_queue:rx_queue ...", the addresses
  // as hexadecimal "address:port".
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    auto port_of = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
    // Established only: a connection one end has closed may keep what the
    // other never read.
    if (state != "01" || (port_of(local) != port && port_of(remote) != port)) continue;
    if (queues != "00000000:00000000") return false;
  }
  return true;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
