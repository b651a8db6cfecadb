#include "zevkoinstall/testing/security_seam.h"

#include <utility>

namespace zevkoinstall {

namespace detail {
// Defined beside the table (security.cpp), declared only here and there so
// that no header of the program offers it.
SecurityPlatform ExchangeSecurityPlatform(SecurityPlatform table);
}  // namespace detail

SecurityPlatform testing::SetSecurityPlatform(SecurityPlatform table) {
  return detail::ExchangeSecurityPlatform(std::move(table));
}

}  // namespace zevkoinstall
