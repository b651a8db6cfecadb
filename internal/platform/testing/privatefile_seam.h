// The private-file table's way in for tests: they put a table in place of
// the process-wide one (platform/privatefile.h) to make what Linux cannot
// (another token, an access list Linux never yields, a failing write) and
// put the previous one back. The program's code only reads the table.
//
//   platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
//   table.random16 = [] { return errors::Result<std::string>(std::string(16, '\x01')); };
//   platform::testing::ScopedPrivateFileCalls scoped(table);
#pragma once

#include <utility>

#include "platform/privatefile.h"

namespace platform::testing {

// Replaces the process-wide table; gives the previous one.
PrivateFileCalls SetPrivateFileCalls(PrivateFileCalls table);

// Puts a table in place for one scope.
class ScopedPrivateFileCalls {
 public:
  explicit ScopedPrivateFileCalls(PrivateFileCalls table) : saved_(SetPrivateFileCalls(std::move(table))) {}
  ~ScopedPrivateFileCalls() { SetPrivateFileCalls(std::move(saved_)); }
  ScopedPrivateFileCalls(const ScopedPrivateFileCalls&) = delete;
  ScopedPrivateFileCalls& operator=(const ScopedPrivateFileCalls&) = delete;

 private:
  PrivateFileCalls saved_;
};

}  // namespace platform::testing
