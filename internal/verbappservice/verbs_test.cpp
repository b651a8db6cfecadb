// The provider over the real verb runner and a real app: what a hostile
// uninstall verb does to the processes that watch it cannot keep the
// operation running or the change lease taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/fd.h"
#include "platform/testing/liveness.h"
#include "platform/testing/tempdir.h"
#include "verbapp/runner.h"
#include "verbappservice/testing/harness.h"

namespace verbappservice {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

// Holds the test app open while its verb starts, as the program's verifier
// does, without a signature to prove.
class OpenPin final : public verbapp::Pin {
 public:
  explicit OpenPin(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  errors::Result<void> Recheck() override { return errors::Ok(); }
  void Release() override {
    std::lock_guard lock(mu_);
    fd_.Reset();
  }
  int HeldFd() const override {
    std::lock_guard lock(mu_);
    return fd_.get();
  }

 private:
  mutable std::mutex mu_;  // guards fd_
  platform::UniqueFd fd_;
};

class OpenVerifier final : public verbapp::Verifier {
 public:
  errors::Result<std::unique_ptr<verbapp::Pin>> Verify(const context::Context&,
                                                       const verbapp::Target& target) override {
    platform::UniqueFd fd(::open(target.EntryPoint.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return errors::Errorf("open entry point: %s", std::strerror(errno));
    return std::make_unique<OpenPin>(std::move(fd));
  }
};

constexpr const char* kStatus =
    R"(printf '%s' '{"contract_version":"1.1","app":"saxel","version":"1.2.0","service_state":"running"}')";

TEST(ProviderVerbs, AnUninstallVerbTurnedOnItsReaperEndsAndFreesTheLease) {
  struct Case {
    const char* name;
    const char* uninstall;
    // Zero: the default limit, as the verb ends by itself.
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"kills its reaper and leaves a session behind",
       "setsid sleep 300 >/dev/null 2>&1 & echo $! $(readlink /proc/self/ns/pid) $(cut -d' ' -f22 /proc/$!/stat) > left.tmp; "
       "mv left.tmp left\nkill -9 $PPID\nexit 1\n",
       0ms},
      {"stops its reaper and sleeps past the limit",
       "echo $$ $(readlink /proc/self/ns/pid) $(cut -d' ' -f22 /proc/$$/stat) > left.tmp; mv left.tmp left\n"
       "kill -STOP $PPID\nexec sleep 30\n",
       1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir;
    const auto exe = dir / "saxel.exe";
    std::filesystem::copy_file(QV_VERBAPP_TESTAPP, exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    dir.Write("status.sh", std::string(kStatus) + "\n");
    dir.Write("version.sh", "echo 1.2.0\n");
    dir.Write("uninstall.sh", c.uninstall);
    auto descriptor = *appdescriptor::Lookup("saxel");
    descriptor.Timeouts.Uninstall = c.limit;
    auto runner = verbapp::New(descriptor, {.EntryPoint = exe, .Verifier = std::make_shared<OpenVerifier>()});
    ASSERT_TRUE(runner) << runner.error().Message();

    Harness h;
    Config config = h.MakeConfig();
    config.Runner = VerbRunner(*runner);
    auto provider = New(config);
    ASSERT_TRUE(provider) << provider.error().Message();

    const auto began = std::chrono::steady_clock::now();
    auto row = (*provider)->Uninstall(context::Context::Background(), false);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_FALSE(row.Busy);
    EXPECT_EQ(row.FailureKind, "uninstall-failed");
    EXPECT_EQ(h.remover->log.Calls(), (std::vector<std::string>{"protected", "preflight"}));
    auto lease = h.lock.AcquireFor("corvinel");
    ASSERT_TRUE(lease.has_value()) << lease.error().Message();
    EXPECT_TRUE(lease->Release().has_value());
    // A verb cut at its limit (a slow machine) may not have written it.
    if (c.limit > 0ms && !std::filesystem::exists(dir / "left")) continue;
    EXPECT_FALSE(platform::testing::Alive(dir.Read("left")));
  }
}

}  // namespace
}  // namespace verbappservice
