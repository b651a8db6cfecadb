// Installs a verbs-v1 desktop app, or updates it, at the latest release of
// its channel, and makes sure the release that was checked is the one that
// gets installed.
//
// InstallApp checks the app and the channel before anything is fetched,
// previews the channel's latest release, pins its version and digest, hands
// the pin to Elevate (the install dispatcher in the program) and compares
// what was installed with the pin. A previewer failure is returned as it
// came, so the catalog checker's sentinels stay testable; an Elevate failure
// is reduced to one sentinel of this package (or a context error, passed
// through). Nothing is kept between calls; calls for several apps may run
// at once.
//
//   appinstall::Service service{.NewPreviewer = ..., .Elevate = ..., .Channel = "production"};
//   auto installed = service.InstallApp(ctx, *appdescriptor::Lookup("saxel"), "production", {});
//   if (!installed && installed.error() == appinstall::ErrCanceled) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "hubupdate/hubupdate.h"
#include "seam/errors/errors.h"
#include "zevkoinstall/zevkoinstall.h"

namespace appinstall {

inline const errors::Error ErrNotInstallable = errors::New("appinstall: app is not installable");
inline const errors::Error ErrChannelUnsupported =
    errors::New("appinstall: release channel is not supported for installation");
inline const errors::Error ErrCanceled = errors::New("appinstall: administrator authorization was canceled");
inline const errors::Error ErrInstallFailed = errors::New("appinstall: package installation failed");
inline const errors::Error ErrReleaseChanged = errors::New("appinstall: the release changed since it was checked");

// Reads the app's signed release channel; persists nothing.
class Previewer {
 public:
  virtual ~Previewer() = default;
  virtual errors::Result<hubupdate::LatestRelease> PreviewLatestPackage(const context::Context& ctx) = 0;
};

// A catalog checker as a previewer.
class CatalogPreviewer final : public Previewer {
 public:
  explicit CatalogPreviewer(hubupdate::CatalogChecker checker) : checker_(std::move(checker)) {}
  errors::Result<hubupdate::LatestRelease> PreviewLatestPackage(const context::Context& ctx) override {
    return checker_.PreviewLatestPackage(ctx);
  }

 private:
  hubupdate::CatalogChecker checker_;
};

// The caller's pin; both fields empty: no pin.
struct Release {
  std::string Version;
  std::string Digest;
};

struct Result {
  std::string AppID;
  std::string Version;
  std::string Digest;
  std::int64_t Generation = 0;
  friend bool operator==(const Result&, const Result&) = default;
};

using PreviewerFactory = std::function<errors::Result<std::shared_ptr<Previewer>>(
    const appdescriptor::Descriptor& desc, const std::string& channel)>;
using Elevator = std::function<errors::Result<zevkoinstall::Result>(
    const context::Context&, const appdescriptor::Descriptor&, const zevkoinstall::ExpectedRelease&)>;

// A value without state of its own, filled by the program.
struct Service {
  PreviewerFactory NewPreviewer;
  Elevator Elevate;
  bool AllowBlocked = false;
  // The one channel this build installs from; empty is "production".
  std::string Channel;

  errors::Result<Result> InstallApp(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                    const std::string& channel, const Release& pin) const;
};

// Elevate's failure as InstallApp reports it: a cancel is ErrCanceled
// itself, a context error passes unchanged, anything else wraps one
// sentinel of this package around the failure's text only.
errors::Error mapElevateError(const errors::Error& err);

}  // namespace appinstall
