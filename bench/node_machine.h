// A machine state of its own for the benchmarks that ask the stand-in node:
// the node registered as the Zevko service and running as this user, with
// the given script.
#pragma once

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/tempdir.h"
#include "zevkonode/process.h"

namespace bench {

struct NodeMachine {
  explicit NodeMachine(const nlohmann::json& script) {
    ::setenv("QUORVANTIDE_MACHINE_ROOT", root.path().c_str(), 1);
    passwd* p = ::getpwuid(::geteuid());
    const std::string me = p != nullptr ? p->pw_name : "";
    node = std::make_unique<zevkonode::testing::NodeProcess>(
        root.path(), script, std::vector<std::string>{"--register", "--account", me},
        std::vector<std::string>{"QUORVANTIDE_MACHINE_ROOT=" + root.path().string()});
  }
  platform::testing::TempDir root;
  std::unique_ptr<zevkonode::testing::NodeProcess> node;
};

}  // namespace bench
