// The install benchmarks' release server side and standard tools side: the
// program's install settings for a release server on 127.0.0.1, and the
// tools that do the same work by hand on the package it serves.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "install/install_adapters.h"
#include "releaseserver/releaseserver.h"
#include "zevkoinstall/zevkoinstall.h"

namespace bench {

struct ServedInstall {
  gui::InstallSettings settings;
  // The settings' runner, for a benchmark that wraps it to time its runs.
  std::shared_ptr<zevkoinstall::ExecRunner> runner;
};

// Settings that resolve and fetch on server, trusting its CA and the
// anchor of key, as hub version 1.0.0; the runner proves packages against
// the signing CA packageCA. The server's CA is also written to
// root/ca.pem, for curl.
inline ServedInstall InstallFrom(const releaseserver::Server& server, const releaseserver::SigningKey& key,
                                 const std::filesystem::path& packageCA, const std::filesystem::path& root) {
  std::ofstream(root / "ca.pem") << server.CACertPEM();
  ServedInstall served;
  served.settings.releaseServerBaseURL = server.BaseURL();
  served.settings.trustAnchors = releaseserver::Anchors({key});
  served.settings.hubVersion = "1.0.0";
  served.settings.extraCAPEM = server.CACertPEM();
  served.runner = std::make_shared<zevkoinstall::ExecRunner>();
  served.runner->Trust.caFile = packageCA;
  served.settings.runner = served.runner;
  return served;
}

using ToolRun = std::function<void(const std::string& program, const std::vector<std::string>& args)>;

// The install by hand: curl fetches url into file (trusting root/ca.pem),
// sha256sum hashes it, osslsigncode verifies its signature against
// packageCA and msiextract lays it out in out. Each runs through tool.
inline void InstallByHand(const ToolRun& tool, const std::filesystem::path& root, const std::string& url,
                          const std::string& file, const std::filesystem::path& packageCA,
                          const std::filesystem::path& out) {
  tool("curl", {"-sS", "--fail", "--cacert", (root / "ca.pem").string(), "-o", file, url});
  tool("sha256sum", {file});
  tool("osslsigncode", {"verify", "-CAfile", packageCA.string(), "-in", file});
  tool("msiextract", {"-C", out.string(), file});
}

}  // namespace bench
