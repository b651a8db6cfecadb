// A test machine for a suite of tests on the installed stand-in apps: a
// signing authority, a test machine under a temporary root with a copy of
// the msiexec stand-in, and both apps' signed packages built there
// (installed.h). The suite installs them when it needs them.
//
//   static void SetUpTestSuite() {
//     auto started = verbappstandin::InstalledAppsMachine::Start(QV_MSIEXEC_STANDIN);
//     ASSERT_TRUE(started) << started.error().Message();
//     machine_ = std::move(*started).release();
//     ASSERT_TRUE(machine_->apps().EnsureAllInstalled());
//   }
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "installmachine/test_machine.h"
#include "msifixture/msifixture.h"
#include "platform/testing/tempdir.h"
#include "seam/errors/errors.h"
#include "verbappstandin/installed.h"

namespace verbappstandin {

class InstalledAppsMachine {
 public:
  static errors::Result<std::unique_ptr<InstalledAppsMachine>> Start(const std::filesystem::path& msiexec) {
    std::unique_ptr<InstalledAppsMachine> m(new InstalledAppsMachine());
    m->authority_ = TRY(msifixture::Authority::Create());
    m->machine_ = TRY(installmachine::TestMachine::Start(
        m->root_.path(), installmachine::TestMachine::StandIns{.systemFolder = {}, .msiexec = msiexec}));
    m->apps_ = TRY(ShippedApps::Build(*m->authority_, m->root_.path()));
    return m;
  }
  InstalledAppsMachine(const InstalledAppsMachine&) = delete;
  InstalledAppsMachine& operator=(const InstalledAppsMachine&) = delete;
  // The machine goes before its root.
  ~InstalledAppsMachine() { machine_.reset(); }

  msifixture::Authority& authority() { return *authority_; }
  const installmachine::TestMachine& machine() const { return *machine_; }
  const std::filesystem::path& root() const { return root_.path(); }
  const ShippedApps& apps() const { return apps_; }
  std::filesystem::path EntryPoint(std::string_view app) const {
    return machine_->ProgramFiles() / EntryPointBelowProgramFiles(app).value_or("");
  }
  std::filesystem::path Folder(std::string_view app) const { return EntryPoint(app).parent_path(); }

 private:
  InstalledAppsMachine() = default;
  platform::testing::TempDir root_;
  std::unique_ptr<msifixture::Authority> authority_;
  std::unique_ptr<installmachine::TestMachine> machine_;
  ShippedApps apps_;
};

}  // namespace verbappstandin
