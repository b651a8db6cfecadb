// The verb runner driving the stand-in apps as shipped: installed from
// their signed packages on a test machine, proven by the program's own
// entry-point verifier, answering as each case's fixture says.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "entrypoint/entrypoint.h"
#include "msifixture/msifixture.h"
#include "verbapp/runner.h"
#include "verbappstandin/calllog.h"
#include "testsupport/answer.h"
#include "verbappstandin/installed_machine.h"

namespace verbappstandin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One machine with both apps installed serves the whole suite. The tests therefore share the app
// folders: SetUp clears what an earlier test left in them, and TearDown kills the processes their
// call logs name.
class InstalledRunner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = InstalledAppsMachine::Start(QV_MSIEXEC_STANDIN);
    ASSERT_TRUE(started) << started.error().Message();
    machine_ = std::move(*started).release();
    auto installed = machine_->apps().EnsureAllInstalled();
    ASSERT_TRUE(installed) << installed.error().Message();
  }
  // Deleting null does nothing, so this also holds when the start failed. The destructor takes
  // down the test machine before its temporary root is removed.
  static void TearDownTestSuite() { delete machine_; }

  void SetUp() override {
    ASSERT_NE(machine_, nullptr);
    for (const char* app : {"saxel", "corvinel"}) {
      std::error_code ec;
      // A file that is not there is no failure, so the error code is ignored. Removing the log
      // makes the call counts start at zero.
      fs::remove(Folder(app) / kLogFile, ec);
      fs::remove(Folder(app) / kFixtureFile, ec);
    }
  }
  void TearDown() override {
    for (const char* app : {"saxel", "corvinel"}) {
      // A failed assertion can leave a hanging verb or a detached start behind; the log still has
      // their process ids at this point, before the next SetUp deletes it.
      auto calls = ReadCalls(Folder(app));
      if (calls) KillRunning(*calls);
    }
  }

  static fs::path Folder(const std::string& app) { return machine_->Folder(app); }

  // A runner of app with the real verifier trusting the test authority;
  // limit shortens every verb's time limit.
  static verbapp::Runner RunnerOf(const std::string& app, context::Duration limit = 0s) {
    // A copy, so a shortened limit applies to this runner alone. The lookup is dereferenced
    // directly: app must be a known id.
    auto descriptor = *appdescriptor::Lookup(app);
    // The default of 0s keeps the descriptor's own limits.
    if (limit > 0s) {
      descriptor.Timeouts.Version = limit;
      descriptor.Timeouts.Status = limit;
      descriptor.Timeouts.Uninstall = limit;
    }
    // The programs are signed by this machine's authority, so its CA file is the trust root that
    // lets the real signature check accept them.
    std::shared_ptr<verbapp::Verifier> verifier =
        entrypoint::NewWindowsVerifier({.trust = msipackage::Trust{.caFile = machine_->authority().caFile()}});
    auto runner = verbapp::New(descriptor, {.Verifier = verifier});
    EXPECT_TRUE(runner) << runner.error().Message();
    return *runner;
  }

  // A fatal ASSERT needs a function returning void, so a failed read is recorded with EXPECT and
  // gives an empty list, which the caller's own checks then work on.
  static std::vector<Call> Calls(const std::string& app) {
    auto calls = ReadCalls(Folder(app));
    EXPECT_TRUE(calls) << calls.error().Message();
    return calls ? *calls : std::vector<Call>{};
  }

  // GoogleTest makes a new fixture object for each test, so what the tests share has to be static.
  static inline InstalledAppsMachine* machine_ = nullptr;
};

// With hang the program pauses for good after its output; with endless it writes until the reader
// has gone. The children are started before either.
Answer Behaving(bool hang, bool endless, std::vector<Child> children = {}) {
  Answer answer;
  answer.hang = hang;
  answer.endless = endless;
  answer.children = std::move(children);
  return answer;
}

struct LeftoverCase {
  const char* name;
  Answer answer;
  const char* error;  // "" when the verb succeeds
  // The verb's limit; the output's own wait must end first for a holder.
  context::Duration limit = 5s;
};

// Whatever the verb leaves behind, by whichever means, is gone once the
// run returns: at the verb's limit, or when it exited.
TEST_F(InstalledRunner, NothingOutlivesTheRun) {
  // The kinds differ in how they slip away. A signal to the verb's process group misses a child
  // that left the group or opened a session, and a double fork cuts the parent link because the
  // middle process exits at once. The holder also keeps the verb's stdout, so the reader sees no
  // end of file when the verb itself exits.
  const Child stay{}, leaveGroup{.kind = Child::Kind::kLeaveGroup},
      newSession{.kind = Child::Kind::kNewSession},
      doubleForkSession{.kind = Child::Kind::kNewSession, .doubleFork = true},
      doubleForkStay{.kind = Child::Kind::kStay, .doubleFork = true},
      holder{.kind = Child::Kind::kNewSession, .holdOutput = true, .doubleFork = true};
  // Messages are compared whole, so the 5s in them follows the default limit and must change with
  // it. The holder gets 30s: its verb exits early, and the 2s wait for the output has to run out
  // well before the limit does.
  const LeftoverCase cases[] = {
      {"never exits", Behaving(true, false),
       "verbapp: saxel version: failed (exit -1): verbapp: the app verb timed out after 5s"},
      {"prints without end", Behaving(false, true),
       "verbapp: saxel version: failed (exit -1): verbapp: the app verb timed out after 5s"},
      {"children that outlive it",
       Behaving(false, false, {stay, leaveGroup, newSession, doubleForkSession, doubleForkStay}),
       ""},
      {"children and never exits",
       Behaving(true, false, {stay, leaveGroup, newSession, doubleForkSession, doubleForkStay}),
       "verbapp: saxel version: failed (exit -1): verbapp: the app verb timed out after 5s"},
      {"a child holding the output open", Behaving(false, false, {holder}),
       "verbapp: saxel version: failed (exit -1): the output stayed open 2s after the verb exited", 30s},
  };
  for (const auto& c : cases) {
    // GoogleTest calls SetUp once for the test, not for each row, so the row clears the previous
    // row's log and fixture itself.
    SetUp();
    Fixture fixture;
    fixture.verbs["version"] = c.answer;
    ASSERT_TRUE(WriteFixture(Folder("saxel"), fixture));
    auto version = RunnerOf("saxel", c.limit).Version(context::Context::Background());
    if (*c.error == '\0') {
      ASSERT_TRUE(version) << c.name << ": " << version.error().Message();
      EXPECT_EQ(*version, "1.0.0") << c.name;
    } else {
      ASSERT_FALSE(version) << c.name;
      EXPECT_EQ(version.error().Message(), c.error) << c.name;
    }
    auto calls = Calls("saxel");
    // One line for the verb and one for each child, so five children make 6. The middle process of
    // a double fork logs nothing. The verb waits for a child's log entry before it goes on, so the
    // lines are there even if the verb is then killed at its limit.
    ASSERT_EQ(calls.size(), 1 + c.answer.children.size()) << c.name;
    // The verb logs itself before it reads the fixture or starts a child, which puts it first.
    EXPECT_EQ(calls[0].role, "verb") << c.name;
    EXPECT_EQ(calls[0].argv, std::vector<std::string>{"version"}) << c.name;
    auto gone = WaitAllGone(calls);
    EXPECT_TRUE(gone) << c.name << ": " << gone.error().Message();
  }
}

// The fields are laid over the normal status record, where a null would erase its key; trailing is
// appended after the record's newline.
struct RecordCase {
  const char* name;
  const char* app;
  nlohmann::json fields;
  std::string trailing;
  const char* error;       // "" when the record is read
  const char* negotiated;  // when it is
};

TEST_F(InstalledRunner, OddStatusRecordsAreTyped) {
  // The refused rows exit with 0 all the same, so the runner has to judge the output itself. In
  // "trailing value" a valid record is followed by a second JSON value, {}. Against contract 1.1,
  // an app's 1.0 is accepted and negotiated as 1.0, while 2.0 is a mismatch.
  const RecordCase cases[] = {
      {"capitalised state", "saxel", {{"service_state", "Running"}}, "",
       "verbapp: saxel status: failed (exit 0): verbapp: the app status output is not valid", ""},
      {"trailing value", "corvinel", nlohmann::json::object(), "{}",
       "verbapp: corvinel status: failed (exit 0): verbapp: the app status output is not valid", ""},
      {"contract 2.0", "saxel", {{"contract_version", "2.0"}}, "",
       "verbapp: saxel status: contract-mismatch (exit 0): app contract \"2.0\", Quorvantide contract \"1.1\"", ""},
      {"contract 1.0", "corvinel", {{"contract_version", "1.0"}}, "", "", "1.0"},
      {"another app id", "saxel", {{"app", "corvinel"}}, "",
       "verbapp: saxel status: failed (exit 0): verbapp: the app status names a different app", ""},
  };
  for (const auto& c : cases) {
    SetUp();
    Fixture fixture;
    fixture.verbs["status"].statusFields = c.fields;
    fixture.verbs["status"].trailing = c.trailing;
    ASSERT_TRUE(WriteFixture(Folder(c.app), fixture));
    auto status = RunnerOf(c.app).Status(context::Context::Background());
    if (*c.error == '\0') {
      ASSERT_TRUE(status) << c.name << ": " << status.error().Message();
      EXPECT_EQ(status->Negotiated, c.negotiated) << c.name;
      EXPECT_EQ(status->App, c.app) << c.name;
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().Message(), c.error) << c.name;
    }
    auto gone = WaitAllGone(Calls(c.app));
    EXPECT_TRUE(gone) << c.name << ": " << gone.error().Message();
  }
}

// The launched app is left running, also once the process that launched
// it has ended.
TEST_F(InstalledRunner, LaunchKeepsRunning) {
  Fixture fixture;
  // Without this the app would exit right after its start, and there would be nothing left to find
  // running.
  fixture.verbs["start"].hang = true;
  ASSERT_TRUE(WriteFixture(Folder("corvinel"), fixture));
  auto runner = RunnerOf("corvinel");

  // In a process of its own that ends right after the call.
  ASSERT_EQ(testsupport::AnswerInChild([&](std::string&) {
              return runner.Start(context::Context::Background()) ? 0 : 1;
            }).code,
            0);

  // This second launch comes from the test process, which stays alive, so the log should end up
  // with one start from an ended launcher and one from a living one.
  auto started = runner.Start(context::Context::Background());
  ASSERT_TRUE(started) << started.error().Message();

  // The launch runs detached: it may not have logged itself yet.
  std::vector<Call> calls;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Two launches, so two lines are awaited. After 60s the loop gives up and the size check below
  // fails, rather than the test waiting forever.
  while ((calls = Calls("corvinel")).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.argv, std::vector<std::string>{"start"});
    EXPECT_TRUE(Running(call)) << call.pid;
    // Compared with the test process's own session and group: a launched app that shared them
    // would receive signals sent to the test's group.
    EXPECT_NE(call.sid, ::getsid(0)) << "a session of its own";
    EXPECT_NE(call.pgid, ::getpgrp());
  }
  // The launched apps pause for good, so the test has to end them itself.
  KillRunning(calls);
  auto gone = WaitAllGone(calls);
  EXPECT_TRUE(gone) << gone.error().Message();
}

// An installed file replaced by one another publisher signed is refused
// before anything starts.
TEST_F(InstalledRunner, ReplacedEntryPointIsRefused) {
  const fs::path programFiles = machine_->machine().ProgramFiles();
  // Proven once, so the replacement must be seen past the cached proof.
  const auto runner = RunnerOf("saxel");
  auto proven = runner.Status(context::Context::Background());
  ASSERT_TRUE(proven) << proven.error().Message();
  // Drops the log line of the proving run, so that the empty log checked below shows that the
  // refused call started nothing.
  SetUp();
  // Overwrites the installed file in place. The same authority signs it under another publisher
  // name, so trusting the authority alone would not be enough to refuse it.
  auto replaced = PlaceSignedProgram(machine_->authority(), "saxel", programFiles,
                                     {.sign = msifixture::SignOptions{.Publisher = "Mallory Tools"}});
  ASSERT_TRUE(replaced) << replaced.error().Message();
  auto status = runner.Status(context::Context::Background());
  ASSERT_FALSE(status);
  EXPECT_TRUE(errors::Is(status.error(), verbapp::ErrEntryPointUntrusted));
  EXPECT_EQ(status.error().Message(),
            "verbapp: the app entry point failed verification: saxel: Authenticode check failed: exit status 1: "
            "Signer name: Mallory Tools");
  EXPECT_TRUE(Calls("saxel").empty());

  // The maker's own file again: it runs.
  auto restored = PlaceSignedProgram(machine_->authority(), "saxel", programFiles);
  ASSERT_TRUE(restored) << restored.error().Message();
  // Asked through the same runner, so neither the old proof nor the refusal may stick to the path.
  auto again = runner.Status(context::Context::Background());
  EXPECT_TRUE(again) << again.error().Message();
}

}  // namespace
}  // namespace verbappstandin
