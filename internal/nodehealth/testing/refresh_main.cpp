// One node-health refresh in a process of its own, for the tests that need
// to observe as another account: prints the snapshot as JSON.
//
//   nodehealth_refresh SOCKET
#include <cstdio>

#include "nodeclient/nodeclient.h"
#include "nodehealth/health.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto client = nodeclient::Client::New({nodeclient::WithSocketPath(argv[1])});
  auto health = nodehealth::NewService([client](const context::Context& ctx) { return client.Status(ctx); }, "");
  std::printf("%s\n", nodehealth::ToJSON(health->Refresh()).dump().c_str());
  return 0;
}
