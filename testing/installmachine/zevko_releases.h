// Zevko's releases of machine.h for GoogleTest tests: a part that cannot
// start or a package that cannot be built fails the test.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "machine.h"
#include "platform/testing/wholefile.h"

namespace installmachine {

// Wraps Releases and RegisterAndStartZevko so that a GoogleTest test need not handle their
// Results: an error becomes a test failure that carries its message. Check ready() after
// construction and before anything else, because the other members dereference a pointer that
// stays null when the start failed.
inline std::string ReadFile(const std::filesystem::path& path) {
  return platform::testing::ReadWholeFile(path).value_or("");
}

class ZevkoReleases {
 public:
  explicit ZevkoReleases(std::filesystem::path folder) {
    auto started = Releases::Start(std::move(folder), QV_ZEVKONODE_PATH);
    if (!started) {
      // A fatal ASSERT cannot be used in a constructor, so the test body runs on after this
      // failure.
      ADD_FAILURE() << started.error().Message();
      return;
    }
    releases_ = std::move(*started);
  }

  bool ready() const { return releases_ != nullptr; }
  const msifixture::Authority& authority() const { return releases_->authority(); }
  const releaseserver::Server& server() const { return releases_->server(); }
  releaseserver::Server& server() { return releases_->server(); }
  const releaseserver::SigningKey& key() const { return releases_->key(); }
  const gui::InstallSettings& settings() const { return releases_->settings(); }

  std::string Package(const std::string& version, const std::filesystem::path& serviceFolder = {}) const {
    auto package = releases_->Package(version, serviceFolder);
    if (!package) ADD_FAILURE() << package.error().Message();
    // After a failure the caller gets an empty string and carries on, since the failure recorded
    // above is not fatal.
    return package.value_or("");
  }
  void Publish(const std::string& version, std::int64_t generation, const std::filesystem::path& serviceFolder = {},
               const std::string& channel = "production") {
    auto published = releases_->Publish(version, generation, serviceFolder, channel);
    // ASSERT returns from this function only; the calling test continues unless it checks
    // HasFatalFailure.
    ASSERT_TRUE(published) << published.error().Message();
  }

 private:
  std::unique_ptr<Releases> releases_;
};

inline void StartZevkoService(const std::filesystem::path& folder) {
  auto started = RegisterAndStartZevko(folder);
  ASSERT_TRUE(started) << started.error().Message();
}

}  // namespace installmachine
