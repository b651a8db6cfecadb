// A provider for Saxel over fakes: an in-process change lock, a fake clock
// and the lines it logs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appdescriptor/appdescriptor.h"
#include "context/testing/fakes.h"
#include "verbappservice/provider.h"
#include "verbappservice/testing/fakes.h"
#include "zevkomutation/coordinator.h"

namespace verbappservice::testing {

// 2026-03-01T10:00:00Z
inline const context::Time kStart = context::Time(std::chrono::seconds(1772359200));

// The version equals FakeRunner's default answer to the version verb, so both verbs agree until a
// test changes one of them.
inline verbapp::Status SaxelStatus(std::map<std::string, std::string> extras = {}) {
  verbapp::Status s;
  s.ContractVersion = "1.1";
  s.App = "saxel";
  s.Version = "1.2.0";
  s.ServiceState = "running";
  s.Negotiated = "1.1";
  s.Extras = std::move(extras);
  return s;
}

// The callbacks in the configuration capture this harness, so a provider made from it must not be
// used once the harness is gone. The fakes are held by shared pointer, which lets a test change
// their answers after the provider has been built.
struct Harness {
  explicit Harness(zevkomutation::Coordinator coordinator = zevkomutation::Coordinator(std::filesystem::path()),
                   context::ThreadStarter threads = context::SystemThreads())
      : lock(std::move(coordinator)), threads(std::move(threads)) {
    // FakeRunner starts out answering "status not set"; without this, a look at the installed app
    // would end in a failure.
    runner->Set([](FakeRunner::Answers& a) { a.status = SaxelStatus(); });
    auto made = New(MakeConfig());
    // A failure here marks the test failed but does not stop it, and provider then stays null.
    EXPECT_TRUE(made.has_value());
    if (made) provider = *made;
  }

  // The configuration the provider was made with, over these fakes.
  Config MakeConfig() {
    return Config{
        .Descriptor = *appdescriptor::Lookup("saxel"),
        .Channel = "",
        .Runner = runner,
        .Installer = installer,
        .Remover = remover,
        .NewPreviewer = [this](const appdescriptor::Descriptor& desc,
                               const std::string& channel) -> errors::Result<std::shared_ptr<appinstall::Previewer>> {
          previewerAsked.Add(desc.AppID + " " + channel);
          return previewer;
        },
        .Lock = lock,
        .ExternalHolder = [this] { return externalHolder(); },
        .Installed = [this](const std::filesystem::path&) { return installed.load(); },
        .Clock = clock,
        .Log =
            [this](std::string_view line) {
              std::lock_guard guard(mu);
              lines.emplace_back(line);
            },
        .AllowBlocked = false,
        .Threads = threads,
        .ChangeSettled = {},
    };
  }

  std::vector<std::string> Lines() {
    std::lock_guard guard(mu);
    return lines;
  }
  // The caller's context on the fake clock.
  context::Context Ctx() const { return context::Context::WithClock(clock); }

  // Shared by the provider and Ctx(), so moving it shifts observation times and context deadlines
  // together.
  std::shared_ptr<context::testing::FakeClock> clock = std::make_shared<context::testing::FakeClock>(kStart);
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
  std::shared_ptr<FakeRemover> remover = std::make_shared<FakeRemover>();
  std::shared_ptr<FakePreviewer> previewer = std::make_shared<FakePreviewer>();
  CallLog previewerAsked;
  zevkomutation::Coordinator lock;
  context::ThreadStarter threads;
  // Answers for whatever path is asked. Set to false, an observation reports uninstalled without
  // running a verb; atomic, so a test may flip it during an operation.
  std::atomic<bool> installed{true};
  // Called through the member each time, so a replacement also reaches a provider already made.
  // Nothing guards it: replace it only while no provider call can read it.
  std::function<std::string()> externalHolder = [] { return std::string(); };
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
  // Declared last and so destroyed first, while the members its callbacks use still exist.
  std::shared_ptr<Provider> provider;
};

}  // namespace verbappservice::testing
