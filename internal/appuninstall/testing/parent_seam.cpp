#include "appuninstall/testing/parent_seam.h"

#include <utility>

namespace appuninstall {

namespace internal {
// Defined beside the walk (verifiedparent.cpp), declared only here and
// there so that no header of the program offers it.
ParentHook ExchangeParentHook(ParentHook hook);
}  // namespace internal

internal::ParentHook testing::SetParentHook(internal::ParentHook hook) {
  return internal::ExchangeParentHook(std::move(hook));
}

}  // namespace appuninstall
