// quorvantide-pagehost [--probe]: serves the page and the window's bound
// services on 127.0.0.1 for end-to-end tests. Prints one line,
//   pagehost: listening <entry address>
// and serves until its standard input closes or it receives SIGTERM/SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include "application_options.h"
#include "bindings/registry.h"
#include "host.h"
#include "probe.h"

int main(int argc, char** argv) {
  bool probe = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--probe") {
      probe = true;
    } else {
      std::fprintf(stderr, "usage: quorvantide-pagehost [--probe]\n");
      return 2;
    }
  }

  // The window's own options: the same services, bound the same way.
  webshell::ApplicationOptions app = quorvantide::applicationOptions();
  if (probe) {
    auto registry = std::make_shared<bindings::Registry>(*app.services);
    auto bound = registry->Service(std::make_shared<pagehost::Probe>(), "pagehost", "Probe")
                     .Method("Echo", &pagehost::Probe::Echo)
                     .Method("Wait", &pagehost::Probe::Wait)
                     .Done();
    if (!bound) {
      std::fprintf(stderr, "%s\n", bound.error().Message().c_str());
      return 1;
    }
    app.services = registry;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  pagehost::Host host(app);
  if (auto started = host.Start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 1;
  }
  std::cout << "pagehost: listening " << host.entry_url() << std::endl;

  // Standard input closing (the test runner went away) also ends the host.
  std::thread([] {
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    kill(getpid(), SIGTERM);
  }).detach();
  int signal = 0;
  sigwait(&stop, &signal);
  host.Stop();
  return 0;
}
