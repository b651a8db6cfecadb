/*
 * Forwards install phases to an optional reporter; complete and fail send whichever phase advance
 * stored last, together with the software-changed flag.
 */
#include "zevkoinstall/progress.h"

namespace zevkoinstall::detail {

errors::Result<void> InstallerProgress::advance(std::string_view phase) {
  // Stored before reporting, so that when the report itself fails, a later fail() still names this
  // phase and not the previous one.
  phase_ = std::string(phase);
  if (!reporter_) return errors::Ok();
  if (auto ok = reporter_->Report(phase_, std::string(kStatusRunning), softwareChanged_); !ok) {
    return errors::Errorf("zevkoinstall: publish %s progress: %w", phase_, ok.error());
  }
  return errors::Ok();
}

errors::Result<void> InstallerProgress::complete() {
  if (!reporter_) return errors::Ok();
  if (auto ok = reporter_->Report(phase_, std::string(kStatusCompleted), softwareChanged_); !ok) {
    return errors::Errorf("zevkoinstall: publish completed progress: %w", ok.error());
  }
  return errors::Ok();
}

void InstallerProgress::fail() {
  if (phase_.empty() || !reporter_) return;
  (void)reporter_->Report(phase_, std::string(kStatusFailed), softwareChanged_);
}

}  // namespace zevkoinstall::detail
