#include "zevkomutation/busy.h"

namespace zevkomutation {

std::string BusyError::Error() const {
  std::string text = ErrBusy.Message();
  if (!Holder.empty()) text += ": held by " + Holder;
  return text;
}

bool BusyError::Is(const errors::Error& target) const { return target == ErrBusy; }

errors::Error NewBusyError(std::string holder) {
  BusyError busy{std::move(holder)};
  std::string text = busy.Error();
  // ErrBusy as the cause is what makes errors::Is find it.
  return errors::Typed(std::move(busy), std::move(text), {ErrBusy});
}

}  // namespace zevkomutation
