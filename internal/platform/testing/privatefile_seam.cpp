#include "platform/testing/privatefile_seam.h"

namespace platform {

namespace detail {
// Defined beside the table (privatefile_linux.cpp), declared only here and
// there so that no header of the program offers it.
PrivateFileCalls ExchangePrivateFileCalls(PrivateFileCalls table);
}  // namespace detail

PrivateFileCalls testing::SetPrivateFileCalls(PrivateFileCalls table) {
  return detail::ExchangePrivateFileCalls(std::move(table));
}

}  // namespace platform
