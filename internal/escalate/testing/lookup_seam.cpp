#include "escalate/testing/lookup_seam.h"

#include <utility>

namespace escalate {

namespace detail {
// Defined beside the lookup (escalate.cpp), declared only here and there so
// that no header of the program offers it.
DescriptorLookup ExchangeDescriptorLookup(DescriptorLookup lookup);
}  // namespace detail

DescriptorLookup testing::SetDescriptorLookup(DescriptorLookup lookup) {
  return detail::ExchangeDescriptorLookup(std::move(lookup));
}

}  // namespace escalate
