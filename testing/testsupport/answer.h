// A question answered in a forked child of the test, which may change what
// the test must keep (its account, its environment, its namespaces, a
// module's initialisers) and ends with the answer: the text it wrote back
// through a pipe and the code it exited with. The body runs after a fork
// of the whole test process, so the test must have no other threads (or
// the body may call only what is safe after such a fork).
//
//   auto answer = testsupport::AnswerInChild([](std::string& text) {
//     if (::setresuid(65534, 65534, 65534) != 0) return 2;
//     text = Question();
//     return 0;
//   });
//   EXPECT_EQ(answer.code, 0);
#pragma once

#include <functional>
#include <string>

namespace testsupport {

struct ChildAnswer {
  // The body's return value as the child's exit code; -1 when the child
  // did not exit (a signal ended it) or could not be started.
  int code = -1;
  std::string text;
};

ChildAnswer AnswerInChild(const std::function<int(std::string& text)>& body);

}  // namespace testsupport
