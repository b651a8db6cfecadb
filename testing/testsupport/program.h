// A program started in a forked child of the test, returned once the
// child runs it: a close-on-exec pipe between the two ends at the exec, so
// the test may look at the process (/proc/<pid>/exe, its account) at once.
// Before the exec the child runs prepare, for what the program must start
// with (another account, say); like AnswerInChild's body, it runs after a
// fork of the whole test process.
//
//   const pid_t pid = testsupport::StartProgram({"/bin/sleep", "600"});
//   ASSERT_GT(pid, 0);
//   ...
//   ::kill(pid, SIGKILL);
//   ::waitpid(pid, nullptr, 0);
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// The running program's pid, which the test ends and reaps; -1 when
// prepare failed or the program could not be run (the child reaped then).
pid_t StartProgram(const std::vector<std::string>& argv, const std::function<bool()>& prepare = {});

}  // namespace testsupport
