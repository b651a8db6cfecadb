// The hand-over to the updater in real processes (testing/handoverchild):
// the program killed once the transaction is marked, with the elevation
// prompt open and while its window closes; two instances at once. The
// prompt is a stand-in that waits for the test's answer, the updater a
// stand-in that publishes a result record as the updater does and then
// records its arguments. What counts is what the next start tells, and that it
// tells it once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/tempdir.h"
#include "zevkomutation/coordinator.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 60s;
const std::string kFailedSentence =
    "Quorvantide could not confirm completion of the previous update. Installed version: 1.4.0. Check for updates or "
    "contact support.";
const std::string kUpdaterSentence =
    "Quorvantide could not start the update installer. The installed version is unchanged.";

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The child's standard output, line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> argv{HANDOVER_CHILD};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The rest of the first line starting with prefix; nullopt at the end.
  std::optional<std::string> Await(const std::string& prefix) {
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
        continue;
      }
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void Kill() {
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    Wait();
  }
  int Wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(elevated());
    // The prompt says when it is open (each prompt a line), waits for the
    // answer file and runs the updater, or ends as a dismissed pkexec does.
    Script("pkexec", "echo $$ >> '" + (dir_ / "prompts").string() + "'\n" + "while [ ! -e '" + answer().string() +
                         "' ]; do sleep 0.02; done\n" + "[ \"$(cat '" + answer().string() +
                         "')\" = accept ] || exit 126\n" + "exec \"$@\" 3>&-");
    ::setenv("QUORVANTIDE_PKEXEC", (dir_ / "pkexec").c_str(), 1);
    Publishes("awaiting-confirmation");
  }
  void TearDown() override {
    // A prompt still waiting is answered, so that nothing of the test stays.
    if (!fs::exists(answer())) Answer("dismiss");
    for (pid_t prompt : Prompts()) {
      for (auto until = std::chrono::steady_clock::now() + kPatience;
           Alive(prompt) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
      }
    }
    ::unsetenv("QUORVANTIDE_PKEXEC");
  }

  fs::path transactions() const { return dir_ / "config/updates/transactions"; }
  fs::path elevated() const { return dir_ / "programdata/updates"; }
  fs::path lock() const { return dir_ / "onboarding.lock"; }
  fs::path answer() const { return dir_ / "answer"; }
  fs::path ran() const { return dir_ / "updater-ran"; }

  void Script(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir_ / name, fs::perms(0755));
  }
  // The updater beside the program: publishes its result in state ("none":
  // no record, as when it was killed), then records its arguments.
  void Publishes(const std::string& state) {
    Script("quorvantide-updater.exe", std::string("exec '") + HANDOVER_CHILD + "' updater '" +
                                          transactions().string() + "' '" + elevated().string() + "' '" +
                                          ran().string() + "' " + state + " \"$@\"");
  }
  void Answer(const std::string& word) {
    std::ofstream(answer().string() + ".tmp") << word;
    fs::rename(answer().string() + ".tmp", answer());
  }
  std::vector<pid_t> Prompts() const {
    std::vector<pid_t> pids;
    std::ifstream in(dir_ / "prompts");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  // Waits until n prompts have opened.
  void AwaitPrompts(std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         Prompts().size() < n && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(Prompts().size(), n);
  }
  // The updater's recorded arguments, once it ran.
  std::string UpdaterArguments() {
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         !fs::exists(ran()) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    return Read(ran());
  }
  std::unique_ptr<Child> Update(const std::string& hold) {
    return std::make_unique<Child>(std::vector<std::string>{"update", transactions().string(), elevated().string(),
                                                            lock().string(), (dir_ / "Quorvantide.exe").string(),
                                                            hold});
  }
  // What a start of version tells: its state and sentence.
  std::string Start(const std::string& version) {
    Child start({"startup", transactions().string(), elevated().string(), version});
    return Told(start.Await("told "));
  }
  static std::string Told(const std::optional<std::string>& line) {
    if (!line) return "(no answer)";
    auto j = nlohmann::json::parse(*line);
    return j["state"].get<std::string>() + ": " + j["reason"].get<std::string>();
  }
  bool LockFree() {
    zevkomutation::Coordinator other(lock());
    auto lease = other.Acquire();
    if (!lease) return false;
    (void)lease->Release();
    return true;
  }

  platform::testing::TempDir dir_;
};

TEST_F(HandOver, KilledOnceMarkedTheNextStartReportsTheFailureOnce) {
  auto program = Update("after-request");
  ASSERT_TRUE(program->Await("requested "));
  program->Kill();
  EXPECT_TRUE(Prompts().empty()) << "no prompt was opened";
  EXPECT_TRUE(LockFree());
  EXPECT_EQ(Start("1.4.0"), "failed: " + kFailedSentence);
  EXPECT_EQ(Start("1.4.0"), "checking: ");
  EXPECT_FALSE(fs::exists(ran()));
}

TEST_F(HandOver, KilledWithThePromptOpenTheAnswerStillDecides) {
  struct Case {
    const char* name;
    std::string answer;
    std::string published;  // the updater's result
    std::string nextStart;  // the version started next
    std::string told;
  } cases[] = {
      {"accepted, installed", "accept", "awaiting-confirmation", "1.5.0",
       "succeeded: Quorvantide 1.5.0 was installed successfully."},
      {"accepted, the install failed", "accept", "failed", "1.4.0", "failed: " + kFailedSentence},
      {"accepted, the updater killed", "accept", "none", "1.4.0", "failed: " + kFailedSentence},
      {"dismissed", "dismiss", "none", "1.4.0", "failed: " + kFailedSentence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(transactions());
    fs::remove(answer());
    fs::remove(ran());
    fs::remove(dir_ / "prompts");
    Publishes(c.published);
    auto program = Update("none");
    ASSERT_NO_FATAL_FAILURE(AwaitPrompts(1));
    program->Kill();
    // Nothing of the killed program holds the change lock while the
    // prompt waits.
    EXPECT_TRUE(LockFree());
    Answer(c.answer);
    if (c.answer == "accept") {
      const std::string args = UpdaterArguments();
      ASSERT_EQ(args.size(), 33u) << args;
      EXPECT_TRUE(fs::is_directory(transactions() / args.substr(0, 32))) << "its one argument is the transaction";
    }
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         Alive(Prompts().at(0)) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(Start(c.nextStart), c.told);
    EXPECT_EQ(Start(c.nextStart), "checking: ") << "told once";
  }
}

TEST_F(HandOver, KilledWhileTheWindowClosesTheUpdaterRunsAndIsReportedOnce) {
  Answer("accept");
  auto program = Update("exit-host");
  ASSERT_TRUE(program->Await("exiting"));
  program->Kill();
  EXPECT_TRUE(LockFree());
  const std::string args = UpdaterArguments();
  ASSERT_EQ(args.size(), 33u) << args;
  EXPECT_EQ(Start("1.5.0"), "succeeded: Quorvantide 1.5.0 was installed successfully.");
  EXPECT_EQ(Start("1.5.0"), "checking: ");
}

TEST_F(HandOver, TwoInstancesHandOverOneAtATimeAndTellEachOutcomeOnce) {
  auto first = Update("none");
  ASSERT_NO_FATAL_FAILURE(AwaitPrompts(1));
  // The second finds the change lock held by the first hand-over.
  auto second = Update("none");
  auto ended = nlohmann::json::parse(second->Await("ended ").value_or("{}"));
  EXPECT_EQ(ended["state"], "failed");
  EXPECT_EQ(ended["reason"], kUpdaterSentence);
  second->Wait();
  EXPECT_EQ(Prompts().size(), 1u) << "the second instance opened no prompt";
  Answer("accept");
  auto closed = nlohmann::json::parse(first->Await("ended ").value_or("{}"));
  EXPECT_EQ(closed["state"], "installing");
  first->Wait();
  ASSERT_FALSE(UpdaterArguments().empty());
  // The relaunched version and the user's own start at once: one of them
  // tells the success; the second's failed hand-over of the same update is
  // superseded by it and told by nobody.
  Child a({"startup", transactions().string(), elevated().string(), "1.5.0"});
  Child b({"startup", transactions().string(), elevated().string(), "1.5.0"});
  std::vector<std::string> told{Told(a.Await("told ")), Told(b.Await("told "))};
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"checking: ", "succeeded: Quorvantide 1.5.0 was installed successfully."}));
  EXPECT_EQ(Start("1.5.0"), "checking: ");
  EXPECT_EQ(Start("1.4.0"), "checking: ");
}

}  // namespace
