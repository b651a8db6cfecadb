// One removal as a program of its own, as the program runs it: the live
// runner of this machine and the change lock at the given path. Prints the
// snapshot when the removal has ended (or at once when it was refused).
#include <cstdio>

#include "zevkouninstall/removal.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zevkouninstall_remove <lock file>\n");
    return 2;
  }
  auto runner = zevkouninstall::NewWindowsRunner();
  zevkouninstall::Service service(runner ? *runner : nullptr, zevkomutation::Coordinator(argv[1]));
  auto started = service.Start();
  std::printf("%s\n", zevkouninstall::ToJSON(started).dump().c_str());
  std::fflush(stdout);
  service.WaitIdle(std::chrono::hours(1));
  std::printf("%s\n", zevkouninstall::ToJSON(service.State()).dump().c_str());
  return 0;
}
