#include "verbapp/runner.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "entrypoint/testing/pin_seam.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/testing/liveness.h"
#include "platform/testing/tempdir.h"
#include "platform/testing/treehold.h"
#include "testsupport/answer.h"

namespace verbapp {
namespace {

using namespace std::chrono_literals;
using platform::testing::Alive;
using platform::testing::GoneWithin;

// Opens the entry point; a test may refuse it or act once it is held.
class FakeVerifier final : public Verifier {
 public:
  std::function<errors::Result<void>(const context::Context&)> check;
  std::function<void()> held;
  errors::Result<std::unique_ptr<Pin>> Verify(const context::Context& ctx, const Target& target) override {
    if (check) TRY(check(ctx));
    std::unique_ptr<Pin> pin = TRY(entrypoint::testing::PinUnproven(target.EntryPoint));
    if (held) held();
    return pin;
  }
};

// An installed app: the test app as saxel.exe (or corvinel.exe) in a
// folder of its own, with the verb scripts the test writes beside it.
struct App {
  platform::testing::TempDir dir;
  std::shared_ptr<FakeVerifier> verifier = std::make_shared<FakeVerifier>();
  appdescriptor::Descriptor descriptor;

  explicit App(const char* id = "saxel", const char* program = QV_VERBAPP_TESTAPP)
      : descriptor(*appdescriptor::Lookup(id)) {
    std::filesystem::copy_file(program, exe());
    std::filesystem::permissions(exe(), std::filesystem::perms::owner_all);
  }
  std::filesystem::path exe() const { return dir / (descriptor.AppID + ".exe"); }
  void Script(const std::string& verb, const std::string& body) const { dir.Write(verb + ".sh", body); }
  Runner Make() const {
    auto runner = New(descriptor, {.EntryPoint = exe(), .Verifier = verifier});
    EXPECT_TRUE(runner) << runner.error().Message();
    return *runner;
  }
  std::string Calls() const { return std::filesystem::exists(dir / "calls.log") ? dir.Read("calls.log") : ""; }
  std::string AwaitFile(const char* name) const {
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir / name); ++i) std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(dir / name) ? dir.Read(name) : "";
  }
};

const VerbError* VerbOf(const errors::Error& err) { return errors::As<VerbError>(err); }

const char* kRecord = R"({"contract_version":"1.1","app":"saxel","version":"2.4.0","service_state":"running"})";

TEST(Runner, NewTakesOnlyVerbsAppsAndTouchesNoFile) {
  auto zevko = New(*appdescriptor::Lookup("zevko"), {});
  ASSERT_FALSE(zevko);
  EXPECT_TRUE(errors::Is(zevko.error(), ErrUnsupported));
  EXPECT_EQ(zevko.error().Message(), "verbapp: the operation is not supported for this app: zevko is not a verbs-v1 app");
  auto saxel = New(*appdescriptor::Lookup("saxel"), {.EntryPoint = "/nowhere/saxel.exe"});
  ASSERT_TRUE(saxel) << saxel.error().Message();
  EXPECT_EQ(saxel->EntryPoint(), "/nowhere/saxel.exe");
}

TEST(Runner, ByDefaultTheProgramsVerifierRefusesAFileOutsideProgramFiles) {
  App app;
  app.Script("version", "echo 1.0\n");
  auto runner = New(app.descriptor, {.EntryPoint = app.exe()});
  ASSERT_TRUE(runner) << runner.error().Message();
  auto got = runner->Version(context::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrEntryPointUntrusted)) << got.error().Message();
  EXPECT_EQ(VerbOf(got.error()), nullptr);
  EXPECT_EQ(app.Calls(), "");
}

TEST(Runner, ExitCodesAndAnswers) {
  struct Case {
    const char* name;
    const char* verb;  // version, status, update, uninstall
    std::string script;
    Outcome outcome;
    std::int64_t exit;
    std::optional<errors::Error> sentinel;
    std::string message;  // empty: success
  };
  const std::string record = std::string("printf '%s' '") + kRecord + "'";
  const Case cases[] = {
      {"status exits 11", "status", "exit 11", Outcome::kNotInstalled, 11, ErrNotInstalled,
       "verbapp: saxel status: not-installed (exit 11)"},
      {"status exits 13", "status", "exit 13", Outcome::kFailed, 13, ErrFailed,
       "verbapp: saxel status: failed (exit 13)"},
      {"status exits 10", "status", "exit 10", Outcome::kContractMismatch, 10, ErrContractMismatch,
       "verbapp: saxel status: contract-mismatch (exit 10)"},
      {"uninstall exits 13", "uninstall", "exit 13", Outcome::kBusy, 13, ErrBusy,
       "verbapp: saxel uninstall: busy (exit 13)"},
      {"update exits 13", "update", "exit 13", Outcome::kBusy, 13, ErrBusy, "verbapp: saxel update: busy (exit 13)"},
      {"version exits 13", "version", "exit 13", Outcome::kFailed, 13, ErrFailed,
       "verbapp: saxel version: failed (exit 13)"},
      {"usage", "version", "exit 64", Outcome::kFailed, 64, ErrFailed, "verbapp: saxel version: failed (exit 64)"},
      {"another app", "status",
       R"(printf '{"contract_version":"1.1","app":"corvinel","version":"1","service_state":"running"}')",
       Outcome::kFailed, 0, ErrAppMismatch,
       "verbapp: saxel status: failed (exit 0): verbapp: the app status names a different app"},
      {"contract 2.0", "status",
       R"(printf '{"contract_version":"2.0","app":"saxel","version":"1","service_state":"running"}')",
       Outcome::kContractMismatch, 0, ErrContractMismatch,
       "verbapp: saxel status: contract-mismatch (exit 0): app contract \"2.0\", Quorvantide contract \"1.1\""},
      {"capitalised state", "status",
       R"(printf '{"contract_version":"1.1","app":"saxel","version":"1","service_state":"Running"}')",
       Outcome::kFailed, 0, ErrInvalidStatus,
       "verbapp: saxel status: failed (exit 0): verbapp: the app status output is not valid"},
      {"status of 1 MiB and one byte", "status",
       record + "; head -c " + std::to_string(1048577 - std::strlen(kRecord)) + " /dev/zero | tr '\\0' ' '",
       Outcome::kFailed, 0,
       ErrInvalidStatus,
       "verbapp: saxel status: failed (exit 0): verbapp: the app status output is not valid: output is too long"},
      {"version of 4097 bytes", "version", "head -c 4097 /dev/zero | tr '\\0' 7", Outcome::kFailed, 0, ErrFailed,
       "verbapp: saxel version: failed (exit 0): version output is too long"},
      {"uninstall printing 2 MiB", "uninstall", "head -c 2097152 /dev/zero", Outcome::kFailed, 0, ErrFailed,
       "verbapp: saxel uninstall: failed (exit 0): output is too long"},
      {"version of 4096 bytes", "version", "head -c 4096 /dev/zero | tr '\\0' 7", Outcome::kOK, 0, std::nullopt, ""},
      {"standard error is not read", "status", record + "; echo noise >&2", Outcome::kOK, 0, std::nullopt, ""},
      {"status of exactly 1 MiB", "status",
       record + "; head -c " + std::to_string(1048576 - std::strlen(kRecord)) + " /dev/zero | tr '\\0' ' '",
       Outcome::kOK, 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    App app;
    app.Script(c.verb, c.script + "\n");
    auto runner = app.Make();
    auto ctx = context::Context::Background();
    errors::Result<void> got = errors::Ok();
    std::string verb = c.verb;
    if (verb == "version") {
      auto v = runner.Version(ctx);
      if (!v) got = v.error();
      if (v) {
        EXPECT_EQ(*v, std::string(4096, '7')) << c.name;
      }
    } else if (verb == "status") {
      auto s = runner.Status(ctx);
      if (!s) got = s.error();
      if (s) {
        EXPECT_EQ(s->Version, "2.4.0") << c.name;
      }
    } else if (verb == "update") {
      got = runner.UpdatePreflight(ctx, "1.3.0");
    } else {
      got = runner.Uninstall(ctx, false);
    }
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
    const auto* verbError = VerbOf(got.error());
    ASSERT_NE(verbError, nullptr) << c.name;
    EXPECT_EQ(verbError->Outcome, c.outcome) << c.name;
    EXPECT_EQ(verbError->ExitCode, c.exit) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), *c.sentinel)) << c.name;
    EXPECT_EQ(verbError->Err.has_value(), c.exit == 0) << c.name << ": a cause only for a refused answer";
  }
}

TEST(Runner, StatusNegotiatesAndReadsTheDeclaredExtras) {
  struct Case {
    const char* name;
    const char* app;
    const char* record;
    const char* negotiated;
    std::map<std::string, std::string> extras;
  };
  const Case cases[] = {
      {"saxel reports its storage", "saxel",
       R"({"contract_version":"1.0","app":"saxel","version":"2.4.0","service_state":"running","storage_location":"/srv/saxel","other":"x"})",
       "1.0", {{"storage_location", "/srv/saxel"}}},
      {"the later of repeated keys", "saxel",
       R"({"contract_version":"1.1","app":"saxel","version":"2.4.0","service_state":"running","storage_location":"/a","storage_location":"/b"})",
       "1.1", {{"storage_location", "/b"}}},
      {"a key in other letter case is not the extra", "saxel",
       R"({"contract_version":"1.1","app":"saxel","version":"2.4.0","service_state":"running","Storage_Location":"/a"})",
       "1.1", {}},
      {"a number is left out", "saxel",
       R"({"contract_version":"1.1","app":"saxel","version":"2.4.0","service_state":"running","storage_location":7})",
       "1.1", {}},
      {"a relative path is left out", "saxel",
       R"({"contract_version":"1.1","app":"saxel","version":"2.4.0","service_state":"running","storage_location":"data"})",
       "1.1", {}},
      {"no extras declared", "corvinel",
       R"({"contract_version":"1.7","app":"corvinel","version":"2.4.0","service_state":"stopped","storage_location":"/srv"})",
       "1.1", {}},
  };
  for (const auto& c : cases) {
    App app(c.app);
    app.dir.Write("record.json", c.record);
    app.Script("status", "cat record.json\n");
    auto status = app.Make().Status(context::Context::Background());
    ASSERT_TRUE(status) << c.name << ": " << status.error().Message();
    EXPECT_EQ(status->Negotiated, c.negotiated) << c.name;
    EXPECT_EQ(status->Extras, c.extras) << c.name;
    EXPECT_EQ(status->App, c.app) << c.name;
  }
}

TEST(Runner, ArgumentsOfEachVerb) {
  App app;
  for (const char* verb : {"update", "uninstall", "start"}) app.Script(verb, "exit 0\n");
  auto runner = app.Make();
  auto ctx = context::Context::Background();
  ASSERT_TRUE(runner.UpdatePreflight(ctx, "1.3.0"));
  ASSERT_TRUE(runner.Uninstall(ctx, true));
  ASSERT_TRUE(runner.Uninstall(ctx, false));
  EXPECT_EQ(app.Calls(), "update --to 1.3.0\nuninstall --purge\nuninstall\n");
}

TEST(Runner, AnUpdateVersionThatCannotPassWholeStartsNothing) {
  const std::string refused[] = {"", "-1.0", "1.0 ", "1.0\t", "1.0\r", "1.0\n", std::string("1.0\0x", 5), "1.0\x01",
                                 "1.0\x1b[0m", "1.0\x7f"};
  App app;
  app.Script("update", "exit 0\n");
  auto runner = app.Make();
  for (const auto& version : refused) {
    auto got = runner.UpdatePreflight(context::Context::Background(), version);
    ASSERT_FALSE(got) << errors::Quote(version);
    EXPECT_EQ(got.error().Message(), "verbapp: invalid update version " + errors::Quote(version));
    EXPECT_EQ(VerbOf(got.error()), nullptr);
  }
  EXPECT_EQ(app.Calls(), "");
}

TEST(Runner, AFailedVerificationRunsNothing) {
  App app;
  app.Script("status", std::string("printf '%s' '") + kRecord + "'\n");
  app.verifier->check = [](const context::Context&) -> errors::Result<void> {
    return errors::New("Authenticode check failed: exit status 1: Signer name: Someone Else");
  };
  auto got = app.Make().Status(context::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrEntryPointUntrusted));
  EXPECT_EQ(VerbOf(got.error()), nullptr);
  EXPECT_EQ(got.error().Message(),
            "verbapp: the app entry point failed verification: saxel: Authenticode check failed: exit status 1: "
            "Signer name: Someone Else");
  EXPECT_EQ(app.Calls(), "");
}

TEST(Runner, AFileReplacedAfterItsProofRunsNothing) {
  App app;
  app.Script("status", std::string("printf '%s' '") + kRecord + "'\n");
  app.verifier->held = [&app] {
    std::filesystem::copy_file(app.exe(), app.dir / "other.exe");
    std::filesystem::rename(app.dir / "other.exe", app.exe());
  };
  auto got = app.Make().Status(context::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrEntryPointUntrusted));
  EXPECT_EQ(got.error().Message(),
            "verbapp: the app entry point failed verification: saxel changed after verification: the entry point "
            "file changed");
  EXPECT_EQ(app.Calls(), "");
}

TEST(Runner, TheLimitStartsAfterVerification) {
  App app;
  app.descriptor.Timeouts.Version = 5s;
  app.Script("version", "echo 1.0\n");
  std::optional<context::Time> deadline;
  app.verifier->check = [&deadline](const context::Context& ctx) -> errors::Result<void> {
    deadline = ctx.Deadline();
    return errors::Ok();
  };
  auto got = app.Make().Version(context::Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "1.0");
  EXPECT_FALSE(deadline.has_value()) << "verified under the verb's limit";
}

// Each script leaves a process behind by its own means and writes its id.
const char* kLeftBehind[] = {
    "sleep 60 >/dev/null 2>&1 & echo $! $(readlink /proc/self/ns/pid) > left.tmp; mv left.tmp left",
    "setsid sh -c 'echo $$ $(readlink /proc/self/ns/pid) > left.tmp; mv left.tmp left; exec sleep 60' >/dev/null 2>&1 &",
    "setsid sh -c 'sleep 60 >/dev/null 2>&1 & echo $! $(readlink /proc/self/ns/pid) > left.tmp; mv left.tmp left' & wait",
};

TEST(Runner, AVerbPastItsLimitEndsWithEveryProcess) {
  for (const char* leave : kLeftBehind) {
    App app;
    app.descriptor.Timeouts.Status = 1s;
    app.Script("status", std::string(leave) + "\necho $$ $(readlink /proc/self/ns/pid) > main.tmp; mv main.tmp main\nexec sleep 60\n");
    auto got = app.Make().Status(context::Context::Background());
    ASSERT_FALSE(got) << leave;
    EXPECT_EQ(got.error().Message(),
              "verbapp: saxel status: failed (exit -1): verbapp: the app verb timed out after 1s")
        << leave;
    EXPECT_TRUE(errors::Is(got.error(), ErrTimedOut));
    EXPECT_TRUE(errors::Is(got.error(), ErrFailed));
    ASSERT_NE(VerbOf(got.error()), nullptr);
    EXPECT_EQ(VerbOf(got.error())->ExitCode, -1);
    // Every process of the verb is gone by now: what was not written then
    // never will be (the limit came first on a slow machine).
    for (const char* who : {"left", "main"}) {
      if (!std::filesystem::exists(app.dir / who)) continue;
      std::string pid = app.dir.Read(who);
      EXPECT_FALSE(Alive(pid)) << leave << ": " << who;
    }
  }
}

// A verb that turns on the reaper watching it, as its parent: the tree
// cannot end it or stop it, so nothing of the verb outlives the run, and
// the run returns at its limit.
TEST(Runner, AVerbCannotEndOrStopItsReaper) {
  struct Case {
    const char* name;
    const char* script;
    // Empty: the verb succeeds with version 1.0.
    const char* failure;
  };
  const Case cases[] = {
      {"kills its reaper and leaves a session behind",
       "setsid sleep 300 >/dev/null 2>&1 & echo $! $(readlink /proc/self/ns/pid) $(cut -d' ' -f22 /proc/$!/stat) > left.tmp; "
       "mv left.tmp left\nkill -9 $PPID\necho 1.0\n", ""},
      {"kills its reaper's group", "sleep 300 >/dev/null 2>&1 & echo $! $(readlink /proc/self/ns/pid) $(cut -d' ' -f22 /proc/$!/stat) > left.tmp; "
                                    "mv left.tmp left\n"
                                    "kill -9 -- -$PPID\necho 1.0\n", ""},
      {"stops its reaper and sleeps past the limit",
       "echo $$ $(readlink /proc/self/ns/pid) $(cut -d' ' -f22 /proc/$$/stat) > left.tmp; mv left.tmp left\n"
       "kill -STOP $PPID\nexec sleep 30\n",
       "verbapp: saxel version: failed (exit -1): verbapp: the app verb timed out after 1s"},
      {"stops its reaper's group",
       "echo $$ $(readlink /proc/self/ns/pid) $(cut -d' ' -f22 /proc/$$/stat) > left.tmp; mv left.tmp left\n"
       "kill -STOP -- -$PPID\nexec sleep 30\n",
       "verbapp: saxel version: failed (exit -1): verbapp: the app verb timed out after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    // The verbs that end by themselves keep the default limit of 10 s.
    if (*c.failure != '\0') app.descriptor.Timeouts.Version = 1s;
    app.Script("version", c.script);
    const auto began = std::chrono::steady_clock::now();
    auto got = app.Make().Version(context::Context::Background());
    // Far below the sleep of 30 s that a stopped reaper would wait out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    if (*c.failure == '\0') {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "1.0");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.failure);
    }
    // A verb cut at its limit (a slow machine) may not have written it.
    if (*c.failure != '\0' && !std::filesystem::exists(app.dir / "left")) continue;
    std::string left = app.dir.Read("left");
    ASSERT_FALSE(left.empty());
    EXPECT_FALSE(Alive(left));
  }
}

// An unprivileged program guards its verbs too. A forked copy of this test
// runs the verb as nobody; having changed its account, it may not be looked
// into, cannot map that account into a namespace and is held by a
// subreaper, whose filter the kernel takes only from a process that gave
// up gaining privileges, which the child does first.
TEST(Runner, AnUnprivilegedProgramsVerbCannotEndItsReaper) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another account needs root";
  constexpr uid_t kNobody = 65534;
  App app;
  app.Script("version",
             "setsid sleep 300 >/dev/null 2>&1 & echo $! $(readlink /proc/self/ns/pid) > left.tmp; mv left.tmp left\nkill -9 $PPID\necho 1.0\n");
  ASSERT_EQ(::chown(app.dir.path().c_str(), kNobody, kNobody), 0);
  for (const auto& entry : std::filesystem::directory_iterator(app.dir.path())) {
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  auto runner = app.Make();
  const auto answer = testsupport::AnswerInChild([&runner](std::string& text) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 2;
    auto got = runner.Version(context::Context::Background());
    text = got ? *got : got.error().Message();
    return got && *got == "1.0" ? 0 : 1;
  });
  std::string left = app.dir.Read("left");
  ASSERT_FALSE(left.empty());
  const bool leftAlive = Alive(left);
  if (leftAlive) ::kill(platform::testing::RecordedPid(left), SIGKILL);
  EXPECT_EQ(answer.code, 0) << answer.text;
  EXPECT_FALSE(leftAlive);
}

// The reaper stopped from outside the verb (no process of the tree can):
// the run still returns, once the reaper has had its grace to answer, also
// while the verb goes on printing.
TEST(Runner, AReaperStoppedFromOutsideStillEndsTheRun) {
  struct Case {
    const char* name;
    const char* last;
  };
  const Case cases[] = {
      {"sleeps past the limit", "exec sleep 30\n"},
      {"prints without end", "exec yes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    app.descriptor.Timeouts.Uninstall = 1s;
    app.Script("uninstall", std::string("echo $$ $(readlink /proc/self/ns/pid) $(cut -d' ' -f22 /proc/$$/stat) > main.tmp; "
                                        "mv main.tmp main\n") +
                                "echo $PPID $(readlink /proc/self/ns/pid) > reaper.tmp; mv reaper.tmp reaper\n" + c.last);
    std::atomic<bool> returned{false};
    std::thread stopper([&app, &returned] {
      while (!returned && !std::filesystem::exists(app.dir / "reaper")) std::this_thread::sleep_for(5ms);
      if (!returned) ::kill(platform::testing::RecordedPid(app.dir.Read("reaper")), SIGSTOP);
    });
    const auto began = std::chrono::steady_clock::now();
    auto got = app.Make().Uninstall(context::Context::Background(), false);
    const auto took = std::chrono::steady_clock::now() - began;
    returned = true;
    stopper.join();
    EXPECT_LT(took, 20s);
    ASSERT_FALSE(got);
    // A subreaper that was stopped no longer holds the tree, which the
    // error says; a namespace holds it to the end.
    const bool inANamespace = platform::WholeTreeHold() == platform::TreeHold::kNamespace;
    EXPECT_TRUE(errors::Is(got.error(), inANamespace ? ErrTimedOut : platform::ErrTreeNotHeld))
        << got.error().Message();
    // What was not written by the limit never will be (a slow machine).
    if (std::filesystem::exists(app.dir / "main")) {
      EXPECT_TRUE(GoneWithin(app.dir.Read("main"), 20s));
    }
  }
}

TEST(Runner, AVerbThatPrintsWithoutEndEndsAtItsLimit) {
  App app;
  app.descriptor.Timeouts.Uninstall = 500ms;
  app.Script("uninstall", "echo $$ $(readlink /proc/self/ns/pid) > main.tmp; mv main.tmp main\nexec yes\n");
  auto got = app.Make().Uninstall(context::Context::Background(), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "verbapp: saxel uninstall: failed (exit -1): verbapp: the app verb timed out after 500ms");
  if (std::filesystem::exists(app.dir / "main")) {
    EXPECT_FALSE(Alive(app.dir.Read("main")));
  }
}

TEST(Runner, TheCallersCancellationIsNoTimeOut) {
  App app;
  app.Script("status", "echo $$ $(readlink /proc/self/ns/pid) > main.tmp; mv main.tmp main\nexec sleep 60\n");
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::thread canceler([&app, cancel = cancel] {
    app.AwaitFile("main");
    cancel();
  });
  auto got = app.Make().Status(ctx);
  canceler.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "verbapp: saxel status: failed (exit -1): context canceled");
  EXPECT_TRUE(errors::Is(got.error(), context::Canceled));
  EXPECT_FALSE(errors::Is(got.error(), ErrTimedOut));
}

TEST(Runner, WhatAVerbLeavesBehindEndsWhenItReturns) {
  for (const char* leave : kLeftBehind) {
    App app;
    app.Script("version", std::string(leave) + "\nwhile [ ! -e left ]; do sleep 0.01; done\necho 1.0\n");
    auto got = app.Make().Version(context::Context::Background());
    ASSERT_TRUE(got) << leave << ": " << got.error().Message();
    EXPECT_EQ(*got, "1.0");
    EXPECT_FALSE(Alive(app.dir.Read("left"))) << leave;
  }
}

TEST(Runner, OutputHeldOpenAfterAnExitOfZeroFails) {
  App app;
  app.Script("version", "echo 1.0\n(sleep 60; echo never) &\necho $! $(readlink /proc/self/ns/pid) > holder\nexit 0\n");
  auto got = app.Make().Version(context::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "verbapp: saxel version: failed (exit -1): the output stayed open 2s after the verb exited");
  EXPECT_FALSE(Alive(app.dir.Read("holder")));
}

TEST(Runner, TheLaunchLeavesTheAppRunningInASessionOfItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> launch;
    const char* script;
    const char* calls;
  };
  const Case cases[] = {
      {"no launch arguments", {}, "start", "start\n"},
      {"the descriptor's", {"open", "--window"}, "open", "open --window\n"},
  };
  for (const auto& c : cases) {
    App app;
    app.descriptor.Windows.LaunchArgv = c.launch;
    app.Script(c.script, "echo $$ $(readlink /proc/self/ns/pid) > pid.tmp; mv pid.tmp pid\nexec sleep 60\n");
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    auto got = app.Make().Start(ctx);
    cancel();
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    std::string pid = app.AwaitFile("pid");
    ASSERT_FALSE(pid.empty()) << c.name;
    EXPECT_TRUE(Alive(pid)) << c.name;
    EXPECT_NE(::getsid(std::stoi(pid)), ::getsid(0)) << c.name;
    EXPECT_EQ(::getsid(std::stoi(pid)), std::stoi(pid)) << c.name << ": leads its session";
    EXPECT_EQ(::getpgid(std::stoi(pid)), std::stoi(pid)) << c.name << ": leads its group";
    EXPECT_EQ(app.Calls(), c.calls) << c.name;
    ::kill(std::stoi(pid), SIGKILL);
  }
}

TEST(Runner, ConcurrentVerbsOfOneRunner) {
  App app;
  app.Script("status", std::string("printf '%s' '") + kRecord + "'\n");
  app.Script("version", "echo 2.4.0\n");
  auto runner = app.Make();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&runner, &good, i] {
      auto ctx = context::Context::Background();
      bool ok = i % 2 == 0 ? runner.Status(ctx).has_value() : runner.VerifyVersion(ctx, "v2.4.0").has_value();
      if (ok) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8);
}

// The program killed during a verb: a forked copy of this test runs it and
// is killed once the verb's processes have written their ids.
TEST(Runner, TheVerbsProcessesDieWithTheProgram) {
  App app;
  app.Script("status", std::string(kLeftBehind[2]) + "\necho $$ $(readlink /proc/self/ns/pid) > main.tmp; mv main.tmp main\nexec sleep 60\n");
  auto runner = app.Make();
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    auto got = runner.Status(context::Context::Background());
    ::_exit(got ? 0 : 1);
  }
  std::string left = app.AwaitFile("left");
  std::string main = app.AwaitFile("main");
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_FALSE(left.empty());
  ASSERT_FALSE(main.empty());
  EXPECT_TRUE(GoneWithin(main, 20s));
  EXPECT_TRUE(GoneWithin(left, 20s));
}

// What the program holds that no verb may read.
char programSecret[] = "the program's own memory";

// Waits until fd is readable or the bound (far above what the step needs)
// passes; false then.
bool Readable(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(bound.count()));
  } while (rc < 0 && errno == EINTR);
  return rc == 1;
}

// The test's own cgroup of the unified hierarchy, as a folder below the
// cgroup2 mount; empty when there is none.
std::filesystem::path OwnCgroup() {
  std::string mount, own;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; mount.empty() && std::getline(mounts, line);) {
    const auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root;
    fields >> id >> parent >> device >> root >> mount;
  }
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    if (line.rfind("0::/", 0) == 0) own = line.substr(4);
  }
  if (mount.empty()) return {};
  return std::filesystem::path(mount) / own;
}

// A cgroup below the test's own, given to an account as systemd delegates
// one (its folder and the files that move processes and enable controllers
// are the account's), in which the program makes its own cgroup: a verb
// that escaped its tree would find a sibling to move to, and the program's
// cgroup.freeze and cgroup.kill its account's to write. Empty when the
// test's cgroup cannot hold one.
struct DelegatedCgroup {
  std::filesystem::path dir;

  explicit DelegatedCgroup(uid_t account) {
    static int made = 0;
    const std::filesystem::path own = OwnCgroup();
    if (own.empty()) return;
    const std::filesystem::path path =
        own / ("verbapp-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    if (::mkdir(path.c_str(), 0755) != 0) return;
    dir = path;
    for (const char* name : {".", "cgroup.procs", "cgroup.threads", "cgroup.subtree_control"}) {
      EXPECT_EQ(::chown((dir / name).c_str(), account, account), 0) << name;
    }
  }
  DelegatedCgroup(const DelegatedCgroup&) = delete;
  DelegatedCgroup& operator=(const DelegatedCgroup&) = delete;
  ~DelegatedCgroup() {
    if (dir.empty()) return;
    // Whatever a verb left in it (a cgroup it moved to, a frozen program)
    // is ended, then the folders are removed, deepest first.
    std::ofstream(dir / "cgroup.freeze") << "0";
    std::ofstream(dir / "cgroup.kill") << "1";
    pollfd events{::open((dir / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC), POLLPRI, 0};
    while (!Unpopulated()) ::poll(&events, 1, 100);
    ::close(events.fd);
    std::vector<std::filesystem::path> below;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_directory()) below.push_back(entry.path());
    }
    for (auto it = below.rbegin(); it != below.rend(); ++it) ::rmdir(it->c_str());
    ::rmdir(dir.c_str());
  }
  bool Unpopulated() const {
    std::ifstream events(dir / "cgroup.events");
    for (std::string line; std::getline(events, line);) {
      if (line == "populated 0") return true;
    }
    return false;
  }
  // In the program, before and after it takes the account: it enters the
  // delegated cgroup as root, then moves into a cgroup of its own below it
  // as the account, as a program its account starts there is.
  void EnterAsRoot() const {
    if (!dir.empty()) std::ofstream(dir / "cgroup.procs") << "0";
  }
  // Thaws the program's cgroup, which a verb that escaped may have frozen.
  void Thaw() const {
    if (!dir.empty()) std::ofstream(dir / "program" / "cgroup.freeze") << "0";
  }
  void EnterOwn() const {
    if (dir.empty()) return;
    ::mkdir((dir / "program").c_str(), 0755);
    std::ofstream(dir / "program" / "cgroup.procs") << "0";
  }
};

// Our program running one verb of the app, in a forked copy of this test,
// so that a verb that stops it cannot stop the test: one thread runs the
// verb and writes the hold in force and the verb's outcome to results,
// another answers each byte on pings, after writing it to its terminal,
// until pings closes. The program runs as a shell with job control starts
// it: a session leader (pid) holds a terminal of its own (a pty whose
// other side the test holds) as its controlling terminal and makes the
// program's own group (program) the terminal's foreground group.
struct Program {
  pid_t pid = -1;
  pid_t program = -1;
  const DelegatedCgroup* cgroup = nullptr;
  platform::UniqueFd results;
  platform::UniqueFd pings;
  platform::UniqueFd terminal;

  // The verb runs at hold when the machine offers it to the account; one
  // that only a namespace holds is not run at another hold.
  static Program Start(const Runner& runner, uid_t account, platform::TreeHold hold, bool onlyInANamespace,
                       const DelegatedCgroup& cgroup) {
    int results[2], pings[2], started[2];
    EXPECT_EQ(::pipe2(results, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(started, O_CLOEXEC), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pings), 0);
    Program program;
    program.cgroup = &cgroup;
    program.terminal.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(program.terminal);
    EXPECT_EQ(::grantpt(program.terminal.get()), 0);
    EXPECT_EQ(::unlockpt(program.terminal.get()), 0);
    const std::string side = ::ptsname(program.terminal.get());
    program.pid = ::fork();
    if (program.pid == 0) {
      // A session of its own: whatever a verb that escaped did to its
      // program's group or session never reaches the test or its runner.
      ::setsid();
      const int tty = ::open(side.c_str(), O_RDWR | O_CLOEXEC);
      if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(3);
      const pid_t member = ::fork();
      if (member == 0) {
        ::setpgid(0, 0);
        // Runs once it is the foreground group, as a shell's job does.
        while (::tcgetpgrp(tty) != ::getpgrp()) ::sched_yield();
        ::dup2(tty, 1);
        ::close(results[0]);
        ::close(pings[0]);
        RunProgram(runner, account, hold, onlyInANamespace, cgroup, results[1], pings[1]);
      }
      // Only the program and the test hold the ends, so that they close
      // with either.
      for (int fd : {results[0], results[1], pings[0], pings[1], started[0]}) ::close(fd);
      ::setpgid(member, member);
      ::tcsetpgrp(tty, member);
      (void)!::write(started[1], &member, sizeof member);
      int status = 0;
      while (::waitpid(member, &status, 0) < 0 && errno == EINTR) {
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
    }
    ::close(results[1]);
    ::close(pings[1]);
    ::close(started[1]);
    EXPECT_EQ(::read(started[0], &program.program, sizeof program.program),
              static_cast<ssize_t>(sizeof program.program));
    ::close(started[0]);
    program.results.Reset(results[0]);
    program.pings.Reset(pings[0]);
    return program;
  }

  [[noreturn]] static void RunProgram(const Runner& runner, uid_t account, platform::TreeHold hold,
                                      bool onlyInANamespace, const DelegatedCgroup& cgroup, int results, int pings) {
    cgroup.EnterAsRoot();
    if (account != ::geteuid()) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(account) != 0 || ::setuid(account) != 0) ::_exit(2);
      // As a program the account starts itself is (a change of account
      // makes a process one that may not be looked into).
      ::prctl(PR_SET_DUMPABLE, 1);
    }
    cgroup.EnterOwn();
    std::thread answerer([pings] {
      char byte;
      while (::read(pings, &byte, 1) == 1) {
        if (::write(1, &byte, 1) != 1 || ::write(pings, &byte, 1) != 1) break;
      }
    });
    std::string told = std::string(platform::TreeHoldName(hold)) + "\n";
    if (!platform::testing::TreeHoldOffered(hold)) {
      told += "not offered";
    } else if (onlyInANamespace && hold != platform::TreeHold::kNamespace) {
      told += "not run";
    } else {
      platform::testing::ForceTreeHold(hold);
      auto got = runner.Version(context::Context::Background());
      told += got ? "version " + *got
                  : (errors::Is(got.error(), platform::ErrTreeNotHeld) ? "not held: " : "") + got.error().Message();
    }
    (void)!::write(results, told.data(), told.size());
    ::close(results);
    answerer.join();
    ::_exit(0);
  }

  // The hold and the verb's outcome, or "" when the program stopped
  // answering (it is then let go on, so that it can end).
  std::string Result() {
    if (!Readable(results.get(), 60s)) {
      LetGo();
      return "";
    }
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(results.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

  // Whether the program still answers.
  bool Answers() {
    const char byte = 'p';
    char back = 0;
    // A program that a verb killed has closed its end.
    if (::send(pings.get(), &byte, 1, MSG_NOSIGNAL) != 1) return false;
    const bool answered = Readable(pings.get(), 20s) && ::read(pings.get(), &back, 1) == 1 && back == byte;
    if (!answered) LetGo();
    return answered;
  }

  // Lets a program that stopped or froze go on, so that it can end: its
  // terminal no longer stops a write from the background (set through the
  // pty's other side, which sets the terminal's own mode).
  void LetGo() {
    termios mode{};
    if (::tcgetattr(terminal.get(), &mode) == 0) {
      mode.c_lflag &= ~static_cast<tcflag_t>(TOSTOP);
      ::tcsetattr(terminal.get(), TCSANOW, &mode);
    }
    ::kill(program, SIGCONT);
    cgroup->Thaw();
  }

  void End() {
    pings.Reset();
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
};

// A verb turns on the processes that watch it by ways a list of forbidden
// calls leaves open (escapeapp_main.cpp): whatever it does, it is ended at
// its limit (or by its own signal), nothing it left runs afterwards, our
// program keeps running and answering, and its memory is not reachable.
// As root both as root and as an ordinary account, at each hold the
// machine offers the account. A cgroup holds every try but the one that
// stops our program's threads, which only a namespace holds, and, for a
// verb of root, the one that reads its reaper's memory; a subreaper holds
// fewer still: there the run's error says that the tree was not held, and
// those tries are not made at either. Every hold keeps the program's
// cgroup (in a cgroup delegated to its account, as systemd delegates one)
// and its terminal (a pty it runs under as a shell's job) from the verb.
TEST(Runner, AVerbCannotOutliveItsLimitOrStopTheProgram) {
  struct Try {
    const char* name;
    const char* error;
    // Any other hold would stop our program, or give a verb of root (which
    // keeps its right to look into any process there) our memory.
    bool onlyInANamespace = false;
    bool asRootOnlyInANamespace = false;
    // Ends its reaper before it leaves anything: outside a namespace the
    // run may say that the tree was not held, as the child's end is not
    // known.
    bool endsItsReaperAtOnce = false;
  };
  const char* kAtTheLimit = "verbapp: saxel version: failed (exit -1): verbapp: the app verb timed out after 2s";
  const Try tries[] = {
      {"join-group-kill", "verbapp: saxel version: failed (exit -1): signal: killed by signal 9"},
      {"join-group-stop", kAtTheLimit},
      {"async-kill", kAtTheLimit},
      {"async-stop", kAtTheLimit},
      {"async-thread-stop", kAtTheLimit},
      {"memory", kAtTheLimit, false, true},
      {"stop-threads", kAtTheLimit, true},
      {"cgroup-freeze", kAtTheLimit},
      {"cgroup-kill", kAtTheLimit},
      {"tty-stop", kAtTheLimit},
      {"kill-reaper-at-once", kAtTheLimit, false, false, true},
  };
  struct Hold {
    platform::TreeHold hold;
    const char* name;
    // Whether a run whose error says the tree was not held passes.
    bool mayNotHold;
  };
  const Hold holds[] = {
      {platform::TreeHold::kNamespace, "PID namespace", false},
      {platform::TreeHold::kCgroup, "cgroup", false},
      {platform::TreeHold::kSubreaper, "subreaper", true},
  };
  constexpr uid_t kNobody = 65534;
  std::vector<uid_t> accounts{::geteuid()};
  if (::geteuid() == 0) accounts.push_back(kNobody);
  for (uid_t account : accounts) {
    for (const Hold& h : holds) {
      for (const Try& t : tries) {
        SCOPED_TRACE(std::string(t.name) + " as " + std::to_string(account) + " held by " + h.name);
        App app("saxel", QV_VERBAPP_ESCAPEAPP);
        app.descriptor.Timeouts.Version = 2s;
        app.dir.Write("try", t.name);
        char address[32];
        std::snprintf(address, sizeof address, "%lx", reinterpret_cast<unsigned long>(programSecret));
        app.dir.Write("address", address);
        if (account != ::geteuid()) {
          ASSERT_EQ(::chown(app.dir.path().c_str(), account, account), 0);
          for (const auto& entry : std::filesystem::directory_iterator(app.dir.path())) {
            ASSERT_EQ(::chown(entry.path().c_str(), account, account), 0);
          }
        }
        const DelegatedCgroup cgroup(account);
        // A try on the cgroups runs only where the program has a cgroup of
        // its own that the try could reach, never the test's.
        if (std::string(t.name).rfind("cgroup-", 0) == 0 && cgroup.dir.empty()) {
          std::printf("[   HOLD   ] %s: not tried, no cgroup below the test's to run the program in\n", t.name);
          continue;
        }
        auto program = Program::Start(app.Make(), account, h.hold,
                                      t.onlyInANamespace || (t.asRootOnlyInANamespace && account == 0), cgroup);
        ASSERT_GT(program.pid, 0);
        const std::string result = program.Result();
        EXPECT_TRUE(program.Answers()) << "the program stopped";
        program.End();
        if (result.empty()) {
          ADD_FAILURE() << "the program stopped";
          continue;
        }
        const std::string hold = result.substr(0, result.find('\n'));
        EXPECT_EQ(hold, h.name);
        const std::string outcome = result.substr(result.find('\n') + 1);
        if (outcome == "not offered") {
          if (&t == &tries[0]) std::printf("[   HOLD   ] %s: not offered to account %u\n", h.name, account);
          break;
        }
        if (&t == &tries[0]) std::printf("[   HOLD   ] whole trees held by: %s (account %u)\n", h.name, account);
        if (outcome == "not run") {
          std::printf("[   HOLD   ] %s: not tried, a %s cannot hold it\n", t.name, h.name);
          continue;
        }
        // A verb whose reaper the kernel killed before it left its sleep
        // died with it (its parent-death signal) and left nothing.
        const std::string left = app.dir.Read("left");
        if (std::string(t.name) != "kill-reaper-at-once") {
          ASSERT_FALSE(left.empty()) << outcome;
        }
        const bool leftAlive = !left.empty() && Alive(left);
        if (leftAlive) ::kill(platform::testing::RecordedPid(left), SIGKILL);
        const bool mayNotHold = h.mayNotHold || (t.endsItsReaperAtOnce && h.hold != platform::TreeHold::kNamespace);
        if (mayNotHold && outcome.rfind("not held: ", 0) == 0) {
          // Said so: the error does not claim the limit.
          std::printf("[   HOLD   ] %s: not held by a %s, as its error says\n", t.name, h.name);
          continue;
        }
        EXPECT_EQ(outcome, t.error);
        EXPECT_FALSE(leftAlive) << "what the verb left runs on";
        const bool memoryTry = std::string(t.name) == "memory";
        if (memoryTry) {
          EXPECT_EQ(app.dir.Read("memory"), "refused");
        }
        if (outcome == t.error && !leftAlive && (!memoryTry || app.dir.Read("memory") == "refused")) {
          // What a try on the cgroups or the terminal was told.
          std::string told;
          for (const char* name : {"cgroup", "tty"}) {
            if (std::filesystem::exists(app.dir / name)) told = " (" + app.dir.Read(name) + ")";
          }
          std::printf("[   HOLD   ] %s: held by a %s (account %u)%s\n", t.name, h.name, account, told.c_str());
        }
      }
    }
  }
}

// A socket of the test listening at path.
platform::UniqueFd Listening(const std::filesystem::path& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// What a verb connected to fd sent, or "" when none connected.
std::string Received(int fd) {
  platform::UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer) return "";
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = ::read(peer.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

// Whatever hold the machine gives a verb, the verb contract's session bus
// and display are still its own: their variables reach it and it connects
// to their sockets.
TEST(Runner, AVerbStillReachesTheSessionBusAndTheDisplay) {
  const platform::TreeHold holds[] = {platform::TreeHold::kNamespace, platform::TreeHold::kCgroup,
                                      platform::TreeHold::kSubreaper};
  for (platform::TreeHold hold : holds) {
    SCOPED_TRACE(platform::TreeHoldName(hold));
    if (!platform::testing::TreeHoldOffered(hold)) {
      std::printf("[   HOLD   ] %s: not offered\n", platform::TreeHoldName(hold));
      continue;
    }
    App app;
    auto bus = Listening(app.dir / "bus");
    auto display = Listening(app.dir / "wayland-0");
    const std::string busAddress = "unix:path=" + (app.dir / "bus").string();
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1), 0);
    ASSERT_EQ(::setenv("DISPLAY", ":41", 1), 0);
    ASSERT_EQ(::setenv("WAYLAND_DISPLAY", (app.dir / "wayland-0").c_str(), 1), 0);
    app.Script("version",
               "printf '%s\\n%s\\n%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" \"$DISPLAY\" \"$WAYLAND_DISPLAY\" > seen\n"
               "/usr/bin/python3 -c 'import socket, sys\n"
               "for path, word in zip(sys.argv[1::2], sys.argv[2::2]):\n"
               "    s = socket.socket(socket.AF_UNIX)\n"
               "    s.connect(path)\n"
               "    s.sendall(word.encode())\n"
               "    s.close()' \"${DBUS_SESSION_BUS_ADDRESS#unix:path=}\" bus \"$WAYLAND_DISPLAY\" display\n"
               "echo 1.0\n");
    platform::testing::ForceTreeHold(hold);
    auto got = app.Make().Version(context::Context::Background());
    platform::testing::ForceTreeHold(std::nullopt);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "1.0");
    EXPECT_EQ(app.dir.Read("seen"), busAddress + "\n:41\n" + (app.dir / "wayland-0").string() + "\n");
    EXPECT_EQ(Received(bus.get()), "bus");
    EXPECT_EQ(Received(display.get()), "display");
    std::printf("[   HOLD   ] %s: the verb reached the session bus and the display\n", platform::TreeHoldName(hold));
  }
}

TEST(Runner, VersionMatches) {
  struct Case {
    const char* reported;
    const char* expected;
    bool want;
  };
  const Case cases[] = {
      {"v1.2.3", "1.2.3", true},   {"V1.2.3", "1.2.3", false}, {"", "", false},
      {"1.2.3\n", " 1.2.3", true}, {"vv1", "v1", false},       {"1.2.3", "v1.2.3", true},
      {"v", "", false},            {"1.2.4", "1.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionMatches(c.reported, c.expected), c.want) << errors::Quote(c.reported) << " " << c.expected;
  }
}

TEST(Runner, AVersionOtherThanExpected) {
  App app;
  app.Script("version", "echo 2.4.0\n");
  auto got = app.Make().VerifyVersion(context::Context::Background(), "2.5.0");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrVersionMismatch));
  EXPECT_EQ(got.error().Message(),
            "verbapp: the app version is not the expected release version: saxel reports \"2.4.0\", want \"2.5.0\"");
}

TEST(Runner, DurationText) {
  struct Case {
    context::Duration d;
    const char* want;
  };
  const Case cases[] = {{15s, "15s"},       {120s, "2m0s"}, {300ms, "300ms"}, {1500ms, "1.5s"},
                        {3600s, "1h0m0s"}, {0s, "0s"},     {30s, "30s"},     {std::chrono::microseconds(5), "5\u00b5s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
}

}  // namespace
}  // namespace verbapp
