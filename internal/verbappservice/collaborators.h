// What an app provider calls: the app's verbs, the app installer and the
// app removal service, each behind a small interface so that the program
// hands in the real ones and tests hand in fakes that block on events.
//
//   auto runner = verbappservice::VerbRunner(TRY(verbapp::New(descriptor, {})));
//   auto installer = verbappservice::InstallerOf(appInstallService);
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appdescriptor/appdescriptor.h"
#include "appinstall/appinstall.h"
#include "context/context.h"
#include "seam/errors/errors.h"
#include "verbapp/runner.h"

namespace verbappservice {

// The verbs of one installed app (verbapp::Runner in the program).
class Runner {
 public:
  virtual ~Runner() = default;
  virtual std::filesystem::path EntryPoint() const = 0;
  virtual errors::Result<verbapp::Status> Status(const context::Context& ctx) const = 0;
  virtual errors::Result<std::string> Version(const context::Context& ctx) const = 0;
  // Starts the app detached and leaves it running.
  virtual errors::Result<void> Start(const context::Context& ctx) const = 0;
  virtual errors::Result<void> UpdatePreflight(const context::Context& ctx, std::string_view version) const = 0;
  virtual errors::Result<void> Uninstall(const context::Context& ctx, bool purge) const = 0;
};

// The app installer: the latest release of the channel, or the pinned one
// when both fields of release are set.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual errors::Result<appinstall::Result> InstallApp(const context::Context& ctx,
                                                        const appdescriptor::Descriptor& desc,
                                                        const std::string& channel,
                                                        const appinstall::Release& release) const = 0;
};

// One removal as the provider asks for it.
struct RemovalRequest {
  // Remove the app's data too.
  bool Purge = false;
  // The locations the removal must leave alone, as the app's status named them.
  std::vector<std::string> Protected;
  friend bool operator==(const RemovalRequest&, const RemovalRequest&) = default;
};

// The app removal service. A purge that would touch a protected location
// fails with escalate::ErrAppPurgeProtected in the chain.
class Remover {
 public:
  virtual ~Remover() = default;
  // The protected locations from the status extras (already filtered by
  // the descriptor); empty without purge.
  virtual errors::Result<std::vector<std::string>> ProtectedFromStatus(
      const appdescriptor::Descriptor& desc, const std::map<std::string, std::string>& extras, bool purge) const = 0;
  // Checks the removal without changing anything.
  virtual errors::Result<void> Preflight(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                         const RemovalRequest& request) const = 0;
  // Removes the package (and the data when purging) and verifies that
  // nothing of it is left.
  virtual errors::Result<void> UninstallApp(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                            const RemovalRequest& request) const = 0;
};

// The verb runner as the provider's Runner.
std::shared_ptr<Runner> VerbRunner(verbapp::Runner runner);
// The app installer service as the provider's Installer.
std::shared_ptr<Installer> InstallerOf(appinstall::Service service);

}  // namespace verbappservice
