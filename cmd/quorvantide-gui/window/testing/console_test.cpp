// The run command's console on a test machine without the program's own
// channel: each command's answer as the user reads it, and what it changed
// on the machine's servers.
#include "console.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/testing/tempdir.h"

namespace gui::testing {
namespace {

// The cases share one machine, so their order matters: saxel starts at 1.0.0, two publishes take
// it to 1.2.0, and the later hold and status answers show that version. The refused "publish zevko
// 2.x" must leave 2.0.0 on offer, which the last status proves.
TEST(Console, AnswersEachCommandInItsOwnWords) {
  platform::testing::TempDir folder;
  // The folder is declared before the machine, so it is removed only after the machine that uses
  // it is gone.
  auto run = MachineRun::Start(folder.path(), QV_SYSTEM_DIR, QV_ZEVKONODE_PATH,
                               {.keep = true, .editorProgram = {}, .saxelStorage = {}});
  ASSERT_TRUE(run) << run.error().Message();
  // The null channel is why "publish quorvantide" is refused with an answer of its own, although
  // quorvantide is among the known names listed for "kite".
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
  // A mismatch does not end the loop, so one failed publish can also upset later answers; look at
  // the first reported line.
  for (const auto& c : cases) EXPECT_EQ(console.Answer(c.line), c.answer) << c.line;
  const std::string help = console.Answer("help");
  for (const char* command : {"help", "publish", "hold", "let-go", "stop-node", "start-node", "status"}) {
    // The prefix and the trailing space make the whole word stand at the start of an answer line,
    // so "hold" inside another command's description does not count.
    EXPECT_NE(help.find(std::string("run: ") + command + " "), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace gui::testing
