// Fakes of the provider's collaborators for tests: each answers what the
// test set, writes down what it was asked, and can stop a call at a gate
// until the test opens it, so tests order events without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appinstall/appinstall.h"
#include "context/context.h"
#include "hubupdate/hubupdate.h"
#include "verbappservice/collaborators.h"

namespace verbappservice::testing {

// A place where a fake call waits. Closed, a call that reaches it is
// counted as arrived and waits until the gate opens or the call's context
// ends; open, calls pass.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Gives the context's error when it ended while waiting.
  errors::Result<void> Pass(const context::Context& ctx) {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    while (!open_) {
      if (auto err = ctx.Err(); !err) return err;
      // The context wakes no one, so its end (a fake clock's deadline
      // among them) is looked at between short waits.
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return errors::Ok();
  }
  // Until n calls have arrived; false only after a generous guard.
  bool WaitArrived(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;  // guards open_ and arrived_
  std::condition_variable cv_;
  bool open_ = true;
  int arrived_ = 0;
};

// The calls a fake was asked, in order.
class CallLog {
 public:
  void Add(std::string call) const {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;  // guards calls_
  mutable std::vector<std::string> calls_;
};

class FakeRunner final : public Runner {
 public:
  // What the verbs answer; set before the provider runs or under Set.
  struct Answers {
    errors::Result<verbapp::Status> status = std::unexpected(errors::New("status not set"));
    errors::Result<std::string> version = std::string("1.2.0");
    errors::Result<void> start = errors::Ok();
    errors::Result<void> preflight = errors::Ok();
    errors::Result<void> uninstall = errors::Ok();
  };

  std::filesystem::path EntryPoint() const override { return "/opt/Ostrevale/Saxel/saxel"; }
  errors::Result<verbapp::Status> Status(const context::Context& ctx) const override {
    log.Add("status");
    if (auto passed = statusGate.Pass(ctx); !passed) return std::unexpected(passed.error());
    return Get().status;
  }
  errors::Result<std::string> Version(const context::Context& ctx) const override {
    log.Add("version");
    if (auto passed = versionGate.Pass(ctx); !passed) return std::unexpected(passed.error());
    return Get().version;
  }
  errors::Result<void> Start(const context::Context&) const override {
    log.Add("start");
    return Get().start;
  }
  errors::Result<void> UpdatePreflight(const context::Context&, std::string_view version) const override {
    log.Add("update --to " + std::string(version));
    return Get().preflight;
  }
  errors::Result<void> Uninstall(const context::Context&, bool purge) const override {
    log.Add(purge ? "uninstall --purge" : "uninstall");
    return Get().uninstall;
  }

  Answers Get() const {
    std::lock_guard lock(mu_);
    return answers_;
  }
  template <class F>
  void Set(F change) {
    std::lock_guard lock(mu_);
    change(answers_);
  }

  mutable Gate statusGate;
  mutable Gate versionGate;
  CallLog log;

 private:
  mutable std::mutex mu_;  // guards answers_
  Answers answers_;
};

class FakeInstaller final : public Installer {
 public:
  errors::Result<appinstall::Result> InstallApp(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                                const std::string& channel,
                                                const appinstall::Release& release) const override {
    log.Add(desc.AppID + " " + channel + " [" + release.Version + " " + release.Digest + "]");
    if (auto passed = gate.Pass(ctx); !passed) return std::unexpected(passed.error());
    std::lock_guard lock(mu_);
    if (result && onSuccess) onSuccess(*result);
    return result;
  }
  void SetResult(errors::Result<appinstall::Result> r) {
    std::lock_guard lock(mu_);
    result = std::move(r);
  }

  mutable Gate gate;
  CallLog log;
  // Runs after a successful install, for example to put the new version in place.
  std::function<void(const appinstall::Result&)> onSuccess;

 private:
  mutable std::mutex mu_;  // guards result
  errors::Result<appinstall::Result> result = std::unexpected(errors::New("install result not set"));
};

class FakeRemover final : public Remover {
 public:
  errors::Result<std::vector<std::string>> ProtectedFromStatus(const appdescriptor::Descriptor&,
                                                               const std::map<std::string, std::string>& extras,
                                                               bool purge) const override {
    std::string call = purge ? "protected --purge" : "protected";
    for (const auto& [k, v] : extras) call += " " + k + "=" + v;
    log.Add(call);
    return protectedPaths;
  }
  errors::Result<void> Preflight(const context::Context&, const appdescriptor::Descriptor&,
                                 const RemovalRequest& request) const override {
    log.Add("preflight" + describe(request));
    return preflight;
  }
  errors::Result<void> UninstallApp(const context::Context& ctx, const appdescriptor::Descriptor&,
                                    const RemovalRequest& request) const override {
    log.Add("remove" + describe(request));
    if (auto passed = gate.Pass(ctx); !passed) return std::unexpected(passed.error());
    if (removed && onSuccess) onSuccess();
    return removed;
  }

  errors::Result<std::vector<std::string>> protectedPaths = std::vector<std::string>{};
  errors::Result<void> preflight = errors::Ok();
  errors::Result<void> removed = errors::Ok();
  std::function<void()> onSuccess;
  mutable Gate gate;
  CallLog log;

 private:
  static std::string describe(const RemovalRequest& request) {
    std::string out = request.Purge ? " --purge" : "";
    for (const auto& p : request.Protected) out += " " + p;
    return out;
  }
};

class FakePreviewer final : public appinstall::Previewer {
 public:
  errors::Result<hubupdate::LatestRelease> PreviewLatestPackage(const context::Context& ctx) override {
    log.Add("preview");
    if (auto passed = gate.Pass(ctx); !passed) return std::unexpected(passed.error());
    std::lock_guard lock(mu_);
    return latest;
  }
  void SetLatest(errors::Result<hubupdate::LatestRelease> l) {
    std::lock_guard lock(mu_);
    latest = std::move(l);
  }

  Gate gate;
  CallLog log;

 private:
  std::mutex mu_;  // guards latest
  errors::Result<hubupdate::LatestRelease> latest = std::unexpected(errors::New("latest not set"));
};

}  // namespace verbappservice::testing
