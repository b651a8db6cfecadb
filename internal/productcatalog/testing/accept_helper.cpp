// Accepts one catalog revision into a store folder in a process of its own.
//
//   productcatalog_accept_helper <store folder> <revision> <seed>
//
// The revision is WithImages(revision, seed), so two runs with the same
// arguments offer the same bytes. PRODUCTCATALOG_STOP_AT=<n> kills the
// process with SIGKILL right after acceptance step n; PRODUCTCATALOG_HOLD_AT
// =<n> says "held" on standard output there and goes on once its standard
// input ends, so that a second process meets the held locks for as long as
// the test keeps them. Exit status: 0 accepted, 2 refused as older or conflicting, 1 any
// other failure (the message on standard error).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "productcatalog/store.h"
#include "productcatalog/testing/fixtures.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <store folder> <revision> <seed>\n", argv[0]);
    return 1;
  }
  int stop_at = 0;
  if (const char* v = std::getenv("PRODUCTCATALOG_STOP_AT")) stop_at = std::atoi(v);
  int hold_at = 0;
  if (const char* v = std::getenv("PRODUCTCATALOG_HOLD_AT")) hold_at = std::atoi(v);

  productcatalog::StoreOptions options;
  options.after_step = [&](productcatalog::AcceptStep step) {
    int n = static_cast<int>(step);
    if (n == stop_at) ::kill(::getpid(), SIGKILL);
    if (n == hold_at) {
      std::puts("held");
      std::fflush(stdout);
      char rest[64];
      while (::read(STDIN_FILENO, rest, sizeof rest) > 0) {
      }
    }
  };
  productcatalog::Store store(argv[1], "1.0.0", "ostrevale.com", options);
  auto revision = productcatalog::testing::WithImages(std::stoull(argv[2]), std::atoi(argv[3]));
  auto result = store.Accept(productcatalog::testing::CandidateFor(revision));
  if (result) return 0;
  std::fprintf(stderr, "%s\n", result.error().Message().c_str());
  if (errors::Is(result.error(), productcatalog::ErrOlderRevision) ||
      errors::Is(result.error(), productcatalog::ErrRevisionConflict)) {
    return 2;
  }
  return 1;
}
