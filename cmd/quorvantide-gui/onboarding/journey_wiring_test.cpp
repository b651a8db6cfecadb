#include "journey_wiring.h"

#include <gtest/gtest.h>

#include <string>

namespace gui {
namespace {

// Each install event becomes one onboarding report: the three phases and
// three statuses pass as they are, anything else becomes empty, and a
// failure names the phase that failed; the sequence and time stay behind.
TEST(JourneyProgress, InstallEventsBecomeOnboardingReports) {
  struct Case {
    const char* phase;
    const char* status;
    bool changed;
    journey::OperationProgress want;
  };
  const Case cases[] = {
      {"release_download", "running", false, {"release_download", "running", "", false}},
      {"package_verification", "completed", false, {"package_verification", "completed", "", false}},
      {"application_installation", "failed", true,
       {"application_installation", "failed", "application_installation", true}},
      {"release_download", "failed", false, {"release_download", "failed", "release_download", false}},
      {"service_start", "failed", true, {"", "failed", "", true}},
      {"application_installation", "paused", true, {"application_installation", "", "", true}},
      {"Release_Download", "Running", false, {"", "", "", false}},
      {"", "", false, {"", "", "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + "/" + c.status);
    zevkoinstall::ProgressEvent event{.Sequence = 7, .Phase = c.phase, .Status = c.status,
                                      .SoftwareChanged = c.changed, .UpdatedAt = "2026-01-02T03:04:05Z"};
    EXPECT_EQ(journeyProgressOf(event), c.want);
  }
}

}  // namespace
}  // namespace gui
