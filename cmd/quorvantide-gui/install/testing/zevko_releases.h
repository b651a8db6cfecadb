// Zevko's releases and service for end-to-end tests: signed MSI files built
// by wixl and osslsigncode that carry the stand-in node as the service
// program, published on the test release server, and the service manager's
// part once msiexec has installed them (the node of a folder registered as
// the Zevko service and started).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "install/install_adapters.h"
#include "msifixture/msifixture.h"
#include "platform/servicemanager.h"
#include "platform/services.h"
#include "releaseserver/releaseserver.h"
#include "zevkoipc/zevkoipc.h"

namespace gui::testing {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the installed node listens: the control pipe the program's client uses.
inline std::filesystem::path ZevkoPipeSocket() {
  return zevkoipc::SocketPath(zevkoipc::Endpoint("control-read.sock")).value_or("");
}

// The account the program expects of Zevko: this user.
inline std::string ZevkoServiceAccount() {
  const passwd* user = ::getpwuid(::geteuid());
  return user == nullptr ? std::string() : std::string(".\\") + user->pw_name;
}

class ZevkoReleases {
 public:
  // Builds its packages in folder; fails the test when a part cannot start.
  explicit ZevkoReleases(std::filesystem::path folder) : folder_(std::move(folder)) {
    auto authority = msifixture::Authority::Create();
    if (!authority) {
      ADD_FAILURE() << authority.error().Message();
      return;
    }
    authority_ = std::move(*authority);
    auto server = releaseserver::Server::Start();
    if (!server) {
      ADD_FAILURE() << server.error().Message();
      return;
    }
    server_ = std::move(*server);
    key_ = *releaseserver::SigningKey::Generate("release-test-v1");
    settings_.releaseServerBaseURL = server_->BaseURL();
    settings_.trustAnchors = releaseserver::Anchors({key_});
    settings_.hubVersion = "1.0.0";
    settings_.extraCAPEM = server_->CACertPEM();
    auto runner = std::make_shared<zevkoinstall::ExecRunner>();
    runner->Trust.caFile = authority_->caFile();
    settings_.runner = runner;
  }

  bool ready() const { return authority_ && server_; }
  const msifixture::Authority& authority() const { return *authority_; }
  const releaseserver::Server& server() const { return *server_; }
  const releaseserver::SigningKey& key() const { return key_; }
  // The install settings of this server, its keys and the package signer's CA.
  const InstallSettings& settings() const { return settings_; }

  // A signed Zevko package whose service program is the stand-in node,
  // answering the given version. Given the folder it installs into, the
  // package declares the service, so the installer registers and starts it
  // (and stops it before the files go); otherwise the test plays the service
  // manager itself (StartZevkoService).
  std::string Package(const std::string& version, const std::filesystem::path& serviceFolder = {}) const {
    msifixture::Package package;
    package.Version = version;
    std::optional<msifixture::ServiceSpec> service;
    if (!serviceFolder.empty()) {
      // Started by the service manager with no environment of ours, so the
      // pipe is named in full.
      service = msifixture::ServiceSpec{.Name = std::string(platform::kZevkoServiceName),
                                        .Account = ZevkoServiceAccount(),
                                        .Arguments = "--socket \"" + ZevkoPipeSocket().string() + "\" --script \"" +
                                                     (serviceFolder / "node.json").string() + "\""};
    }
    package.Files = {{"zevko-node.exe", ReadFile(QV_ZEVKONODE_PATH), service},
                     {"node.json", nlohmann::json{{"nodeVersion", version}}.dump()}};
    const auto unsigned_ = folder_ / "unsigned.msi";
    const auto signed_ = folder_ / "signed.msi";
    std::filesystem::remove(unsigned_);
    std::filesystem::remove(signed_);
    if (auto ok = authority_->Build(package, unsigned_); !ok) ADD_FAILURE() << ok.error().Message();
    if (auto ok = authority_->Sign(unsigned_, signed_, msifixture::SignOptions{}); !ok) {
      ADD_FAILURE() << ok.error().Message();
    }
    return ReadFile(signed_);
  }

  // Publishes the one release of that version at that feed generation.
  void Publish(const std::string& version, std::int64_t generation, const std::filesystem::path& serviceFolder = {}) {
    releaseserver::Release release;
    release.version = version;
    release.package = Package(version, serviceFolder);
    releaseserver::Publication pub;
    pub.signer = key_;
    pub.generation = generation;
    pub.releases = {release};
    auto published = server_->Publish(pub);
    ASSERT_TRUE(published) << published.error().Message();
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<msifixture::Authority> authority_;
  std::unique_ptr<releaseserver::Server> server_;
  releaseserver::SigningKey key_;
  InstallSettings settings_;
};

inline void StopZevkoService() {
  if (platform::ReadServiceRecord(platform::kZevkoServiceName)) {
    (void)platform::StopService(platform::kZevkoServiceName);
  }
}

// What the service manager does after an install: the node of a folder
// registered as the Zevko service, with its program and arguments, and
// started by the service manager (which gives it no environment of ours, so
// the pipe is named in full). The service runs as this user, the account the
// program expects of Zevko.
inline void StartZevkoService(const std::filesystem::path& folder) {
  StopZevkoService();
  platform::ServiceRecord record{.name = std::string(platform::kZevkoServiceName),
                                 .start_name = ZevkoServiceAccount(),
                                 .binary_path = (folder / "zevko-node.exe").string(),
                                 .arguments = {"--socket", ZevkoPipeSocket().string(), "--script",
                                               (folder / "node.json").string()}};
  ASSERT_TRUE(platform::RegisterService(record));
  auto started = platform::StartService(platform::kZevkoServiceName);
  ASSERT_TRUE(started) << started.error().Message();
  for (int i = 0; i < 1000 && !std::filesystem::exists(ZevkoPipeSocket()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace gui::testing
