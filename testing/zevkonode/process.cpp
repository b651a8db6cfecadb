/*
 * Runs the node as a child process and talks to it through files in one folder, signals and its
 * first output line. The constructor writes the script, starts the child and waits for that line;
 * the destructor stops it.
 */
#include "zevkonode/process.h"

#include <signal.h>

#include <fstream>

namespace zevkonode::testing {

namespace {

std::vector<std::string> NodeArguments(const std::filesystem::path& folder, const std::filesystem::path& socket,
                                       const std::vector<std::string>& extra_args) {
  // The two file names must match those used in SetScript and Requests.
  std::vector<std::string> args = {QV_ZEVKONODE_PATH,          "--socket", socket.string(), "--script",
                                   (folder / "script.json").string(), "--log", (folder / "requests.log").string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

}  // namespace

NodeProcess::NodeProcess(const std::filesystem::path& folder, const nlohmann::json& script,
                         const std::vector<std::string>& extra_args, const std::vector<std::string>& env)
    : folder_(folder), socket_(folder / "node.sock") {
  SetScript(script);
  child_.emplace(NodeArguments(folder, socket_, extra_args), testsupport::ChildOptions{.env = env, .endSignal = SIGTERM});
  // "ready" arrives once the socket listens; a minute guards only a hang.
  const auto line = child_->ReadLine(std::chrono::minutes(1));
  // A timeout or another first line leaves this false without throwing, so callers check ready().
  ready_ = line && line->starts_with("ready");
}

NodeProcess::~NodeProcess() { Stop(); }

void NodeProcess::SetScript(const nlohmann::json& script) const {
  auto temp = folder_ / "script.json.new";
  std::ofstream(temp, std::ios::trunc) << script.dump();
  // Renaming within the folder swaps the file in one step, so a connection reads either the old
  // script or the new one, never half.
  std::filesystem::rename(temp, folder_ / "script.json");
}

std::vector<nlohmann::json> NodeProcess::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(folder_ / "requests.log");
  // A line that doesn't parse becomes a discarded value instead of throwing; a missing log gives
  // an empty list.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

void NodeProcess::PauseAccepting() const {
  // The guard matters: kill with pid -1 would signal every process the caller may signal.
  if (pid() > 0) ::kill(pid(), SIGUSR1);
}

void NodeProcess::ResumeAccepting() const {
  if (pid() > 0) ::kill(pid(), SIGUSR2);
}

int NodeProcess::Stop() { return child_ ? testsupport::ExitCode(child_->Stop(SIGTERM)) : -1; }

}  // namespace zevkonode::testing
