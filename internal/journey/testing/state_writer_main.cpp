// A second program on the same state file: journey_state_writer <path>
// <field> <count> changes one field ("request": RequestID, "operation":
// InstallOperationID) count times through Update, each time to the next
// counter, and checks before each change that the field still holds the
// value it wrote last. Exit 0 when every check held, 1 when another
// writer undid a change, 2 when an Update failed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "journey/store.h"

namespace {

std::string Counter(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string field = argv[2];
  const int count = std::atoi(argv[3]);
  // The other writer may take the lock many times in a row; only a lock
  // that is never given up should fail the test.
  journey::Store store(argv[1], journey::StoreOptions{.lock_wait = std::chrono::seconds(60)});
  std::string last;
  bool undone = false;
  for (int i = 1; i <= count; ++i) {
    auto updated = store.Update([&](journey::State& s) -> errors::Result<void> {
      std::string& mine = field == "request" ? s.RequestID : s.InstallOperationID;
      if (mine != last) undone = true;
      mine = Counter(i);
      return errors::Ok();
    });
    if (!updated) {
      std::fprintf(stderr, "%s\n", updated.error->Message().c_str());
      return 2;
    }
    if (undone) {
      std::fprintf(stderr, "change %d of %s was undone\n", i - 1, field.c_str());
      return 1;
    }
    last = Counter(i);
  }
  return 0;
}
