#include "zevkonode/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace zevkonode::testing {

NodeProcess::NodeProcess(const std::filesystem::path& folder, const nlohmann::json& script,
                         const std::vector<std::string>& extra_args, const std::vector<std::string>& env)
    : folder_(folder), socket_(folder / "node.sock") {
  SetScript(script);
  std::vector<std::string> args = {QV_ZEVKONODE_PATH,          "--socket", socket_.string(), "--script",
                                   (folder / "script.json").string(), "--log", (folder / "requests.log").string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment(env);
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // "ready" arrives once the socket listens; a minute guards only a hang.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
    char buffer[64];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ready_ = line.rfind("ready", 0) == 0;
}

NodeProcess::~NodeProcess() { Stop(); }

void NodeProcess::SetScript(const nlohmann::json& script) const {
  auto temp = folder_ / "script.json.new";
  std::ofstream(temp, std::ios::trunc) << script.dump();
  std::filesystem::rename(temp, folder_ / "script.json");
}

std::vector<nlohmann::json> NodeProcess::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(folder_ / "requests.log");
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

void NodeProcess::PauseAccepting() const {
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

void NodeProcess::ResumeAccepting() const {
  if (pid_ > 0) ::kill(pid_, SIGUSR2);
}

int NodeProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zevkonode::testing
