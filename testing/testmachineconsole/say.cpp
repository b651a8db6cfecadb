#include "testmachineconsole/say.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace testmachineconsole {

void Say(const std::string& line) {
  const char* console = std::getenv("QUORVANTIDE_TESTMACHINE_CONSOLE");
  if (console == nullptr || *console == '\0') return;
  // The console is a FIFO its run reads; with no reader (the run ended)
  // the open fails at once rather than waiting for one.
  const int out = ::open(console, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (out < 0) return;
  const std::string text = line + "\n";
  (void)!::write(out, text.data(), text.size());
  ::close(out);
}

}  // namespace testmachineconsole
