// The fixture of a suite that runs the msiexec stand-in itself, as root, on
// real packages: a temporary folder, a machine root in it ("root" unless
// the suite moves machine_ elsewhere), a test authority to build the
// packages and the test's known folders of that machine (ProgramData and
// Program Files below machine_). A suite skips where it does not run as
// root, as the program would elevate itself through a prompt.
//
//   class ChangeTest : public msiexecmachine::Fixture {};
//   TEST_F(ChangeTest, Installs) { EXPECT_EQ(run({"/i", msi}), 0) << output_; }
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "msifixture/msifixture.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"

namespace msiexecmachine {

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // One run of the program under machine_ (the build with fault points,
  // stopped at that step, when killAt names one), with the test's
  // environment after the entries of first, which count over it. The
  // Windows exit code, -1 when it could not run; its output in output_.
  int run(const std::vector<std::string>& args, const std::string& killAt = "",
          const std::vector<std::string>& first = {});

  platform::testing::TempDir dir_;
  std::filesystem::path machine_ = dir_ / "root";
  std::unique_ptr<msifixture::Authority> authority_;
  // After dir_, so that the table that names it goes first.
  std::optional<platform::testing::ScopedKnownFolders> folders_;
  std::string output_;
};

}  // namespace msiexecmachine
