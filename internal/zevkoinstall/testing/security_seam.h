// The security table's way in for tests: they put a table in place of the
// process-wide one (zevkoinstall/security.h) to make what Linux cannot (a
// file that changes between two readings, an owner or access list Linux
// never yields) and put the previous one back. The program's code only
// reads the table.
//
//   zevkoinstall::SecurityPlatform table = zevkoinstall::LinuxSecurityPlatform();
//   table.fileInfo = ...;
//   zevkoinstall::SecurityPlatform previous = zevkoinstall::testing::SetSecurityPlatform(std::move(table));
#pragma once

#include "zevkoinstall/security.h"

namespace zevkoinstall::testing {

// Replaces the process-wide table; gives the previous one.
SecurityPlatform SetSecurityPlatform(SecurityPlatform table);

}  // namespace zevkoinstall::testing
