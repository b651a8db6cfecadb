// The run command's console on a test machine without the program's own
// channel: each command's answer as the user reads it, and what it changed
// on the machine's servers. With the program's channel of the test
// machine's build: what "publish quorvantide" offers is that build of the
// version, which its updater installs, and a check while its package is
// built is answered by that publication.
#include "console.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "context/context.h"
#include "httpsclient/httpsclient.h"
#include "testmachinebuild/module_version.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "programmsi/installed_program.h"
#include "programmsi/programmsi.h"

namespace windowtestbed {
namespace {

TEST(Console, AnswersEachCommandInItsOwnWords) {
  platform::testing::TempDir folder;
  auto run = installmachine::MachineRun::Start(folder.path(), QV_SYSTEM_DIR, QV_ZEVKONODE_PATH,
                               {.keep = true, .editorProgram = {}, .saxelStorage = {}, .serviceAccount = {}});
  ASSERT_TRUE(run) << run.error().Message();
  Console console(**run, nullptr);
  const struct {
    const char* line;
    std::string answer;
  } cases[] = {
      {"", ""},
      {"status",
       "run: installed: nothing\n"
       "run: zevko service: not registered\n"
       "run: running: nothing\n"
       "run: offered: corvinel 1.0.0, saxel 1.0.0, zevko 1.0.0\n"},
      {"publish saxel", "run: published saxel 1.1.0 (generation 2)\n"},
      {"publish saxel", "run: published saxel 1.2.0 (generation 3)\n"},
      {"publish zevko 2.0.0", "run: published zevko 2.0.0 (generation 3)\n"},
      {"publish zevko 2.x",
       "run: cannot publish zevko: test machine: \"2.x\" is not a version of three numbers\n"},
      {"publish kite", "run: publish: kite is none of zevko, saxel, corvinel, quorvantide\n"},
      {"publish quorvantide", "run: this run has no channel of the program's own\n"},
      {"publish", "run: unknown command \"publish\"; help lists the commands\n"},
      {"hold saxel", "run: holding the downloads of saxel 1.2.0 (let-go lets them go on)\n"},
      {"hold", "run: holding the downloads of corvinel 1.0.0, saxel 1.2.0, zevko 2.0.0 (let-go lets them go on)\n"},
      {"hold kite", "run: hold: kite is none of zevko, saxel, corvinel, quorvantide\n"},
      {"let-go", "run: packages let go\n"},
      {"stop-node", "run: node stopped\n"},
      {"status now", "run: unknown command \"status now\"; help lists the commands\n"},
      {"status",
       "run: installed: nothing\n"
       "run: zevko service: not registered\n"
       "run: running: nothing\n"
       "run: offered: corvinel 1.0.0, saxel 1.2.0, zevko 2.0.0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(console.Answer(c.line), c.answer) << c.line;
  const std::string help = console.Answer("help");
  for (const char* command : {"help", "publish", "hold", "let-go", "stop-node", "start-node", "status"}) {
    EXPECT_NE(help.find(std::string("run: ") + command + " "), std::string::npos) << command;
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The one file of that name below folder; empty when there is none or more.
std::filesystem::path OnlyFile(const std::filesystem::path& folder, const std::string& name) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename() == name) found.push_back(entry.path());
  }
  return found.size() == 1 ? found.front() : std::filesystem::path();
}

TEST(Console, PublishesTheProgramAsTheTestMachinesBuildOfTheVersion) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installer stand-in installs as root";
  platform::testing::TempDir folder;
  auto run = installmachine::MachineRun::Start(folder.path(), QV_SYSTEM_DIR, QV_ZEVKONODE_PATH,
                               {.keep = true, .editorProgram = {}, .saxelStorage = {}, .serviceAccount = {}});
  ASSERT_TRUE(run) << run.error().Message();
  programmsi::ProgramFiles build = programmsi::BuiltProgramFiles();
  build.updater = QV_TESTMACHINE_UPDATER;
  build.windowModule = QV_TESTMACHINE_MODULE;
  auto program = programmsi::InstalledProgram::Start(folder / "program", "0.1.0", folder / "change.lock", build);
  ASSERT_TRUE(program) << program.error().Message();
  // Signed with the key the test machine's build trusts.
  EXPECT_EQ((*program)->trustKeys().size(), 1u);
  EXPECT_TRUE((*program)->trustKeys().contains("zevko-catalog-production-v1"));

  // The channel as a check reads it while 3.1.0's package is built: the
  // request goes out once the console said it builds.
  httpsclient::Options options;
  options.extra_ca_pem = (*program)->caPEM();
  options.request_timeout = std::chrono::minutes(5);
  auto client = httpsclient::Client::New(options);
  ASSERT_TRUE(client) << client.error().Message();
  const std::string pointer = (*program)->baseURL() + "/channels/quorvantide-production.json";
  std::vector<std::string> said;
  std::optional<std::future<errors::Result<httpsclient::Response>>> meanwhile;
  Console console(**run, program->get(), [&](const std::string& line) {
    said.push_back(line);
    if (line.find("3.1.0") != std::string::npos) {
      meanwhile = std::async(std::launch::async,
                             [&] { return client->Get(context::Context::Background(), pointer, 1 << 20); });
    }
  });
  EXPECT_EQ(console.Answer("publish quorvantide"), "run: published quorvantide 0.3.0\n");
  EXPECT_EQ(console.Answer("publish quorvantide 3.1.0"), "run: published quorvantide 3.1.0\n");
  EXPECT_EQ(said, (std::vector<std::string>{"run: building and signing the package of quorvantide 0.3.0\n",
                                            "run: building and signing the package of quorvantide 3.1.0\n"}));
  // It is answered by 3.1.0's publication, the channel's third (0.2.0 at
  // the start, then 0.3.0), not by the one before it.
  ASSERT_TRUE(meanwhile.has_value());
  auto read = meanwhile->get();
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->status, 200);
  const auto envelope = nlohmann::json::parse(read->body, nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << read->body;
  EXPECT_EQ(envelope.value("generation", 0), 3) << read->body;

  // The installed program and each published package carry the build,
  // saying its version, and its updater.
  const auto programFiles = (*run)->machine().ProgramFiles();
  EXPECT_EQ(testmachinebuild::LoadedVersion(OnlyFile(programFiles, "libquorvantide-window.so")), "0.1.0");
  const std::string updater = ReadFile(QV_TESTMACHINE_UPDATER);
  for (const std::string version : {"0.3.0", "3.1.0"}) {
    const auto out = folder / ("extracted-" + version);
    std::filesystem::create_directories(out);
    const auto package = folder / "program/packages" / ("quorvantide-" + version + ".msi");
    auto extracted = platform::RunProcess(context::Context::Background(), "/usr/bin/msiextract",
                                          {"-C", out.string(), package.string()});
    ASSERT_TRUE(extracted) << extracted.error().Message();
    ASSERT_EQ(extracted->exitCode, 0) << extracted->output;
    EXPECT_EQ(testmachinebuild::LoadedVersion(OnlyFile(out, "libquorvantide-window.so")), version);
    // Signed: the build's bytes, the signature after them.
    const std::string shipped = ReadFile(OnlyFile(out, "quorvantide-updater.exe"));
    EXPECT_GT(shipped.size(), updater.size()) << version;
    EXPECT_TRUE(shipped.starts_with(updater)) << version << ": the updater is not the test machine's";
  }
}

}  // namespace
}  // namespace windowtestbed
