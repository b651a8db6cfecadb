// The progress of one Install: the phase opened last, whether msiexec has
// changed the software, and the optional reporter they go to.
#pragma once

#include <memory>
#include <string>

#include "zevkoinstall/zevkoinstall.h"

namespace zevkoinstall::detail {

class InstallerProgress {
 public:
  explicit InstallerProgress(std::shared_ptr<ProgressReporter> reporter) : reporter_(std::move(reporter)) {}

  // Opens phase, then reports it running.
  errors::Result<void> advance(std::string_view phase);
  // Reports the current phase completed.
  errors::Result<void> complete();
  // Reports the current phase failed, when one was opened; its error is
  // ignored.
  void fail();
  void markSoftwareChanged() { softwareChanged_ = true; }

 private:
  std::shared_ptr<ProgressReporter> reporter_;
  std::string phase_;
  bool softwareChanged_ = false;
};

}  // namespace zevkoinstall::detail
