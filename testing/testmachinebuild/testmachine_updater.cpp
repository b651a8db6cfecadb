// quorvantide-updater.exe of a test machine's build: the updater, proving
// packages with the test machine's channel key (built in, as the program's
// own build has the production key), and starting the program again on the
// same machine: the machine root it was given, the machine's stand-in of
// the elevation prompt and the test machine's own settings
// (QUORVANTIDE_TESTMACHINE_*) go with the relaunch.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "flow/flow.h"
#include "platform/askingaccount.h"
#include "platform/elevatedenvironment.h"
#include "platform/testing/machinevariables.h"
#include "testmachinechannel/channel_key.h"
#include "verifiedload/verified_transaction.h"

extern char** environ;

namespace {

std::vector<std::string> MachineEnvironment() {
  std::vector<std::string> kept;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("QUORVANTIDE_MACHINE_ROOT=") || entry.starts_with("QUORVANTIDE_PKEXEC=") ||
        entry.starts_with("QUORVANTIDE_TESTMACHINE_")) {
      kept.emplace_back(entry);
    }
  }
  return kept;
}

}  // namespace

int main(int argc, char** argv) {
  // What the prompt says of its caller, which the seal drops.
  const auto said = platform::PromptsCaller();
  platform::SealElevatedEnvironment(platform::testing::kMachineVariables);
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto asking = platform::AskingAccount(said);
  auto platform = updaterflow::LinuxFlowPlatform(updaterinstall::runWindowsCommand, MachineEnvironment(), asking);
  platform.trustAnchor = [] { return appupdate::trustAnchorFrom(testmachinechannel::kPublicKeyPEM); };
  auto ran = updaterflow::Run(context::Context::Background(), args, platform);
  if (ran) return 0;
  std::fprintf(stderr, "%s\n", ran.error().Message().c_str());
  return 1;
}
