// quorvantide-update-testbed --machine <folder>
// A test machine for the program's own update, run as root (the installer
// stand-ins install as root): the test machine's build of release A
// installed from its signed package by the msiexec stand-in, and release B
// published on a release server on 127.0.0.1, signed with the test
// machine's channel key. Both packages carry the test machine's builds of
// the window module and of the updater, and are signed by a signing
// authority made for the run; B's module is the build rewritten to B's
// version, as a release of any version is made.
//
// It writes <folder>/trust.pem (the signing authority's and the release
// server's certificates, which the test adds to the system's trust store in
// a mount namespace of its own) and <folder>/b.msi, prints
//   testbed: ready <release server base URL>
// and serves the release server until its standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "installmachine/machine.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/testing/wholefile.h"
#include "programmsi/programmsi.h"
#include "releaseserver/programchannel.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "testmachinechannel/channel_key.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage = "usage: quorvantide-update-testbed --machine <folder>\n";

errors::Result<std::string> ReadWhole(const fs::path& path) {
  auto bytes = platform::testing::ReadWholeFile(path);
  if (!bytes) return errors::Errorf("testbed: cannot read %s", path.string());
  return std::move(*bytes);
}

errors::Result<void> WriteWhole(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) return errors::Errorf("testbed: cannot write %s", path.string());
  return errors::Ok();
}

// The test machine's build, as built (release A).
programmsi::ProgramFiles TestMachineBuild() {
  auto files = programmsi::BuiltProgramFiles();
  files.updater = QV_TESTMACHINE_UPDATER;
  files.appModes = QV_TESTMACHINE_APP_MODES;
  files.windowModule = QV_TESTMACHINE_MODULE;
  return files;
}

struct Testbed {
  std::unique_ptr<installmachine::Machine> machine;
  std::unique_ptr<msifixture::Authority> authority;
  std::unique_ptr<releaseserver::Server> server;
};

errors::Result<Testbed> Start(const fs::path& folder) {
  Testbed bed;
  bed.authority = TRY(msifixture::Authority::Create());
  bed.machine = TRY(installmachine::Machine::Start(folder, {.systemFolder = QV_SYSTEM_DIR, .msiexec = {}}));
  const fs::path a = TRY(programmsi::BuildSignedProgramPackage(*bed.authority, QV_TESTMACHINE_VERSION_A,
                                                               folder / "a.msi", TestMachineBuild()));
  const auto programsOfB =
      TRY(programmsi::ProgramsOfVersion(TestMachineBuild(), QV_TESTMACHINE_VERSION_B, folder / "b-programs"));
  const fs::path b = TRY(programmsi::BuildSignedProgramPackage(*bed.authority, QV_TESTMACHINE_VERSION_B,
                                                               folder / "b.msi", programsOfB));
  const fs::path system = TRY(platform::GetKnownFolder(platform::KnownFolder::kSystem));
  auto installed = TRY(platform::RunProcess(context::Context::Background(), system / "msiexec.exe",
                                            {"/i", a.string(), "/qn"}, {.windowsExitCodes = true}));
  if (installed.exitCode != 0) {
    return errors::Errorf("testbed: msiexec installed A with %d: %s", installed.exitCode, installed.output);
  }

  bed.server = TRY(releaseserver::Server::Start());
  releaseserver::SigningKey key;
  key.id = testmachinechannel::kKeyID;
  key.seed = TRY(crypto::DecodeHex(testmachinechannel::kSeedHex));
  key.public_key = TRY(crypto::Ed25519PublicKey(key.seed));
  releaseserver::ProgramRelease release;
  release.version = QV_TESTMACHINE_VERSION_B;
  release.package = TRY(ReadWhole(b));
  TRY(bed.server->Publish(releaseserver::ProgramPublication(key, 1, {release})));

  std::string trust = TRY(ReadWhole(bed.authority->caFile()));
  if (!trust.ends_with('\n')) trust += '\n';
  trust += bed.server->ClientOptions().extra_ca_pem;
  TRY(WriteWhole(folder / "trust.pem", trust));
  return bed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--machine") {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  auto bed = Start(argv[2]);
  if (!bed) {
    std::fprintf(stderr, "testbed: %s\n", bed.error().Message().c_str());
    return 1;
  }
  std::cout << "testbed: ready " << bed->server->BaseURL() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
