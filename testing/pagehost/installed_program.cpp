#include "installed_program.h"

#include "buildinfo/buildinfo.h"
#include "journey/paths.h"
#include "programmsi/installed_program.h"

namespace pagehost {

namespace {

class Installed final : public InstalledProgram {
 public:
  explicit Installed(std::unique_ptr<programmsi::InstalledProgram> program) : program_(std::move(program)) {}
  std::optional<std::string> Answer(const std::string& line) override { return program_->Answer(line); }

 private:
  std::unique_ptr<programmsi::InstalledProgram> program_;
};

}  // namespace

errors::Result<std::unique_ptr<InstalledProgram>> InstallProgram(const std::filesystem::path& folder,
                                                                 quorvantide::ConstructionOptions& construction) {
  // The change lock the window's services take, which "change-lock" probes.
  auto paths = TRY(journey::DefaultPaths());
  auto program = TRY(programmsi::InstalledProgram::Start(folder, std::string(buildinfo::Version), paths.lock));
  construction.selfUpdateReleases = quorvantide::ConstructionOptions::SelfUpdateReleases{
      .baseURL = program->baseURL(),
      .keys = program->trustKeys(),
      .extraCAPEM = program->caPEM(),
      .startedExecutable = program->executable().string(),
  };
  return std::make_unique<Installed>(std::move(program));
}

}  // namespace pagehost
