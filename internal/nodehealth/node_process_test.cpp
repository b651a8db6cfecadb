// Node health with everything real: the control client, the authenticated
// dial and the probes against the stand-in node in a process of its own,
// registered in a machine state of the test's.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "nodeclient/nodeclient.h"
#include "nodehealth/health.h"
#include "platform/services.h"
#include "platform/unixsocket.h"
#include "platform/testing/tempdir.h"
#include "testsupport/child.h"
#include "zevkonode/process.h"

namespace {

std::string me() {
  passwd* p = ::getpwuid(::geteuid());
  return p ? p->pw_name : "";
}

class NodeProcess : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUORVANTIDE_MACHINE_ROOT", root_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("QUORVANTIDE_MACHINE_ROOT"); }

  std::unique_ptr<zevkonode::testing::NodeProcess> Start(const std::string& account) {
    auto node = std::make_unique<zevkonode::testing::NodeProcess>(
        root_.path(), nlohmann::json::object(), std::vector<std::string>{"--register", "--account", account},
        std::vector<std::string>{"QUORVANTIDE_MACHINE_ROOT=" + root_.path().string()});
    EXPECT_TRUE(node->ready());
    return node;
  }

  std::unique_ptr<nodehealth::Service> Health(const zevkonode::testing::NodeProcess& node) {
    auto client = nodeclient::Client::New({nodeclient::WithSocketPath(node.socket().string())});
    return nodehealth::NewService([client](const context::Context& ctx) { return client.Status(ctx); },
                                  root_ / "receipt.json");
  }

  platform::testing::TempDir root_;
};

TEST_F(NodeProcess, RunningNodeIsHealthyThenStopped) {
  auto node = Start(me());
  auto health = Health(*node);
  auto healthy = health->Refresh();
  EXPECT_EQ(healthy.state, "healthy") << healthy.reason;
  EXPECT_EQ(healthy.nodeVersion, "0.40.1");

  ASSERT_EQ(node->Stop(), 0);
  auto stopped = health->Refresh();
  EXPECT_EQ(stopped.state, "stopped") << stopped.reason;
}

TEST_F(NodeProcess, NodeOfAnotherAccountIsNeverAsked) {
  std::string other = ::geteuid() == 65534 ? "root" : "nobody";
  auto node = Start(other);
  auto s = Health(*node)->Refresh();
  EXPECT_EQ(s.state, "degraded");
  EXPECT_EQ(s.cause, "zevko-account-different");
  EXPECT_TRUE(node->Requests().empty()) << "no request reached the node";
}

TEST_F(NodeProcess, SoftwareWithoutService) {
  auto node = Start(me());
  ASSERT_EQ(node->Stop(), 0);
  ASSERT_TRUE(platform::DeleteService("OstrevaleZevko"));
  auto health = Health(*node);
  EXPECT_EQ(health->Refresh().state, "uninstalled") << "unbound and nothing in Program Files";

  std::filesystem::create_directories(root_ / "opt/Ostrevale/Zevko");
  root_.Write("opt/Ostrevale/Zevko/zevko-daemon.exe", "");
  auto s = health->Refresh();
  EXPECT_EQ(s.state, "degraded");
  EXPECT_EQ(s.cause, "service-registration-missing");
}

bool canSwitchAccounts() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// The stand-in node run as another account (nobody) at the pipe path while
// the service is registered as ours: the dial refuses it before a request,
// and health reports an unexpected response.
TEST_F(NodeProcess, StandInOfAnotherAccountAtOurPipe) {
  if (!canSwitchAccounts()) GTEST_SKIP() << "needs root and setpriv";
  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", me(), platform::kServiceRunning, 1}));
  auto shared = root_ / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(root_.path().c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  std::vector<std::string> args = kAsNobody;
  for (std::string a : {std::string(QV_ZEVKONODE_PATH), std::string("--socket"), (shared / "node.sock").string(),
                        std::string("--log"), (shared / "requests.log").string()}) {
    args.push_back(a);
  }
  testsupport::Child node(args);
  ASSERT_TRUE(node.started());
  EXPECT_EQ(node.ReadLine(), "ready");

  auto client = nodeclient::Client::New({nodeclient::WithSocketPath((shared / "node.sock").string())});
  auto status = client.Status(context::Context::Background());
  auto s = nodehealth::NewService([client](const context::Context& ctx) { return client.Status(ctx); }, "")->Refresh();
  node.Stop(SIGTERM);

  ASSERT_FALSE(status);
  EXPECT_TRUE(errors::Is(status.error(), nodeclient::ErrBadResponse)) << status.error().Message();
  EXPECT_EQ(s.state, "degraded");
  EXPECT_EQ(s.reason, "The Zevko control service returned an unexpected response.");
  // The node logs each connection with the request head it read: the
  // refused connections brought none.
  std::ifstream log(shared / "requests.log");
  for (std::string line; std::getline(log, line);) {
    EXPECT_EQ(nlohmann::json::parse(line).value("request", "?"), "") << line;
  }
}

// Observing as an account that may not open the pipe: Zevko runs as nobody,
// and so does the observer, but the socket admits only its root owner.
TEST_F(NodeProcess, PipeClosedToTheObserverIsPermissionDenied) {
  if (!canSwitchAccounts()) GTEST_SKIP() << "needs root and setpriv";
  ::chmod(root_.path().c_str(), 0755);
  auto node = Start(me());
  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", "nobody", platform::kServiceRunning, 1}));
  ::chmod(node->socket().c_str(), 0600);
  std::vector<std::string> args = kAsNobody;
  args.push_back(QV_REFRESH_PATH);
  args.push_back(node->socket().string());
  testsupport::Child refresh(args);
  ASSERT_TRUE(refresh.started());
  const std::string line = refresh.ReadLine().value_or("");
  refresh.Wait();
  auto snapshot = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(snapshot.is_object()) << line;
  EXPECT_EQ(snapshot["state"], "degraded") << line;
  EXPECT_EQ(snapshot["reason"], "Quorvantide doesn't have permission to read the Zevko service status.") << line;
}

// A registered, running service whose pipe cannot be reached: an absent or
// refusing pipe is a service still starting, a full backlog a stale socket,
// each within the client's own time limit.
TEST_F(NodeProcess, UnreachablePipes) {
  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", me(), platform::kServiceRunning, 1}));
  { auto stale = platform::ListenUnix(root_ / "stale.sock"); ASSERT_TRUE(stale); }
  auto busy = platform::ListenUnix(root_ / "busy.sock", 0);
  ASSERT_TRUE(busy);
  std::vector<platform::UniqueFd> held;
  for (int i = 0; i < 8; ++i) {
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(30));
    auto fd = platform::DialUnix(ctx, root_ / "busy.sock");
    cancel();
    if (!fd) break;
    held.push_back(std::move(*fd));
  }
  struct Case {
    const char* what;
    const char* socket;
    std::string_view state;
  };
  const Case cases[] = {
      {"no socket file", "absent.sock", "starting"},
      {"socket file without listener", "stale.sock", "starting"},
      {"backlog kept full", "busy.sock", "degraded"},
  };
  for (const auto& c : cases) {
    auto client = nodeclient::Client::New({nodeclient::WithSocketPath((root_ / c.socket).string())});
    auto health = nodehealth::NewService([client](const context::Context& ctx) { return client.Status(ctx); }, "");
    auto start = std::chrono::steady_clock::now();
    auto s = health->Refresh();
    EXPECT_EQ(s.state, c.state) << c.what << ": " << s.reason;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
    if (c.state == "degraded") {
      EXPECT_EQ(s.reason, "The Zevko control socket is not responding (stale socket).") << c.what;
    }
  }
}

}  // namespace
