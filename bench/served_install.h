// What the install benchmarks share: their start (arguments, machine and
// the package's signing authority), the program's install settings for a
// release server on 127.0.0.1, and the tools that do the same work by hand
// on the package it serves.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/msi_machine.h"
#include "bench/toolbox.h"
#include "install/install_adapters.h"
#include "msifixture/msifixture.h"
#include "releaseserver/releaseserver.h"
#include "zevkoinstall/zevkoinstall.h"

namespace bench {

// An install benchmark's run: MSIEXEC_STANDIN [MIB] [ROUNDS] [TARGET] (by
// default 64 MiB, 3 rounds, a ratio of at most 1.3), its machine on that
// stand-in with the user's roaming folder below its root, and the authority
// that signs its package.
struct InstallRun {
  explicit InstallRun(const Arguments& arguments)
      : mib(arguments.size), rounds(arguments.rounds), target(arguments.target), machine(arguments.path) {}
  int mib;
  int rounds;
  double target;
  MsiMachine machine;
  std::unique_ptr<msifixture::Authority> authority;
};

// None without the stand-in (after the usage line); when the authority
// cannot be made, the machine is removed and the run fails.
inline std::unique_ptr<InstallRun> StartInstallRun(int argc, char** argv) {
  const auto arguments = ParseArguments(argc, argv, "MSIEXEC_STANDIN", "MIB", 64, 3, 1.3);
  if (!arguments) return nullptr;
  auto run = std::make_unique<InstallRun>(*arguments);
  run->machine.RoamingBelowRoot();
  auto authority = msifixture::Authority::Create();
  if (!authority) {
    run.reset();
    Fail(authority.error().Message());
  }
  run->authority = std::move(*authority);
  return run;
}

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
