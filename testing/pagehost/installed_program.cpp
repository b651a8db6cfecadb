/*
 * Joins the page host to programmsi: InstallProgram installs through it and wraps the result in
 * the host's own interface, so callers need not know programmsi's types.
 */
#include "installed_program.h"

#include "programmsi/installed_program.h"
#include "programmsi/window_channel.h"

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
  // TRY returns an installation error to the caller, so Installed always wraps a finished
  // installation.
  auto program = TRY(programmsi::InstallForTheWindow(folder, construction));
  return std::make_unique<Installed>(std::move(program));
}

}  // namespace pagehost
