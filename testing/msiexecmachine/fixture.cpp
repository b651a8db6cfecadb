#include "msiexecmachine/fixture.h"

#include <unistd.h>

#include "context/context.h"
#include "platform/knownfolders.h"
#include "platform/process.h"

extern char** environ;

namespace msiexecmachine {

namespace {

// The Windows Installer code a stand-in's exit status stands for, as a
// Linux status holds only a code's low byte: written out here rather than
// read back through the runner's own table, so that a wrong entry there
// fails these suites.
int WindowsInstallerCode(int status) {
  for (int code : {1602, 1603, 1605, 1618, 1639, 1641, 3010}) {
    if (status == code % 256) return code;
  }
  return status;
}

}  // namespace

void Fixture::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "the program elevates itself unless it runs as root";
  auto authority = msifixture::Authority::Create();
  ASSERT_TRUE(authority.has_value()) << authority.error().Message();
  authority_ = std::move(*authority);
  folders_.emplace([this](platform::KnownFolder f) -> errors::Result<std::filesystem::path> {
    if (f == platform::KnownFolder::kProgramData) return machine_ / "var/lib";
    if (f == platform::KnownFolder::kProgramFiles) return machine_ / "opt";
    return errors::New("no such folder in this test");
  });
}

int Fixture::run(const std::vector<std::string>& args, const std::string& killAt,
                 const std::vector<std::string>& first) {
  std::vector<std::string> env = first;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("QUORVANTIDE_MACHINE_ROOT=" + machine_.native());
  if (!killAt.empty()) env.push_back("QV_MSIEXEC_KILL_AT=" + killAt);
  platform::ProcessOptions options{.env = env};
  auto result = platform::RunProcess(context::Context::Background(),
                                     killAt.empty() ? QV_MSIEXEC_PATH : QV_MSIEXEC_FAULTPOINTS_PATH, args, options);
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  output_ = result ? result->output : "";
  return result ? WindowsInstallerCode(result->exitCode) : -1;
}

}  // namespace msiexecmachine
