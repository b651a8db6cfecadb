// One instance of the program's self-update in a process of its own, for
// the tests that kill it or run two at once: the update service with the
// real start-up reconciliation, the real marking of the transaction and the
// real hand-over (the change lock, the updater started through the prompt
// named by QUORVANTIDE_PKEXEC). Only the check and the download are
// stand-ins (a release is offered; the download lays a verified
// transaction as the downloader leaves it), and the window is a main thread
// that closes when asked, or never does.
//
//   handover_child startup <transactions> <elevated> <version>
//       prints "told <snapshot>" for the start-up's answer
//   handover_child update <transactions> <elevated> <lock> <executable> <hold>
//       hold: "none", "after-request" (stops once the transaction is marked
//       for replacement) or "exit-host" (the window never closes); prints
//       "requested <id>", "exiting", and "ended <snapshot>" when the window
//       closed or the hand-over failed
//   handover_child updater <transactions> <elevated> <report> <state> <id>
//       the stand-in updater: publishes the result record of transaction id
//       in state (none: no record), as the updater's state store does, then
//       records its arguments in report
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "appupdate/download.h"
#include "appupdate/privatefiles.h"
#include "appupdate/service.h"
#include "appupdate/successstore.h"
#include "appupdate/transaction.h"
#include "platform/files.h"
#include "platform/testing/machinevariables.h"
#include "replacement_launcher.h"
#include "webshell/shell.h"
#include "zevkomutation/coordinator.h"

namespace {

namespace fs = std::filesystem;
using namespace appupdate;

constexpr const char* kInstalled = "1.4.0";

void Say(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

void Hang() {
  for (;;) ::pause();
}

class Eligible final : public InstallEligibility {
 public:
  EligibilityResult Check(const context::Context&) override { return {true, "", "/opt/Ostrevale/Quorvantide"}; }
};

class Ineligible final : public InstallEligibility {
 public:
  EligibilityResult Check(const context::Context&) override { return {false, "unsupported-location", ""}; }
};

class Offers final : public ReleaseResolver {
 public:
  errors::Result<std::pair<ResolvedRelease, bool>> Resolve(const context::Context&, std::string_view) override {
    ResolvedRelease release;
    release.Generation = 7;
    release.Version = "1.5.0";
    release.URL = "https://127.0.0.1/quorvantide-1.5.0.msi";
    release.Digest = "sha256:" + std::string(64, 'c');
    release.Signature = std::string(128, 'd');
    release.Kind = "msi";
    release.Size = 3;
    return std::pair{release, true};
  }
};

// The download's result without the network; the marking is the real one.
class StagedDownloads final : public ArtifactDownloader, public ReplacementRequester {
 public:
  StagedDownloads(fs::path transactions, bool holdAfterRequest)
      : transactions_(std::move(transactions)), hold_(holdAfterRequest) {}

  errors::Result<Transaction> Download(const context::Context&, const std::string& installedVersion,
                                       const ResolvedRelease& release, const ProgressFunc&) override {
    TRY(makePrivateDirectory(transactions_));
    Transaction t;
    t.schemaVersion = transactionSchemaVersion;
    t.id = TRY(transactionID());
    t.installedVersion = installedVersion;
    t.targetVersion = release.Version;
    t.generation = release.Generation;
    t.artifactDigest = release.Digest;
    t.artifactSignature = release.Signature;
    t.artifactKind = release.Kind;
    t.stageFile = "artifact.msi";
    t.state = std::string(stateVerified);
    const fs::path folder = transactions_ / t.id;
    TRY(createPrivateDirectory(folder));
    auto package = TRY(createPrivateFile(folder / t.stageFile));
    TRY(platform::WriteAll(package.get(), "MSI"));
    TRY(writeTransactionRecord(folder, t));
    return t;
  }
  errors::Result<void> Discard(const std::string& id) override {
    std::error_code ec;
    fs::remove_all(transactions_ / id, ec);
    return errors::Ok();
  }
  errors::Result<void> RequestReplacement(const std::string& id) override {
    auto downloader = TRY(NewDownloader(transactions_));
    TRY(downloader.RequestReplacement(id));
    Say("requested " + id);
    if (hold_) Hang();
    return errors::Ok();
  }

 private:
  fs::path transactions_;
  bool hold_;
};

class WholeStore final : public StartupSuccessStore {
 public:
  explicit WholeStore(FileSuccessStore store) : store_(std::move(store)) {}
  StartupOutcome Consume(std::string_view current) override { return store_.Consume(current); }

 private:
  FileSuccessStore store_;
};

std::string Line(const Snapshot& s) { return ToJSON(s).dump(); }

int Startup(const fs::path& transactions, const fs::path& elevated, const std::string& version) {
  ServiceConfig config;
  config.installedVersion = version;
  config.eligibility = std::make_shared<Ineligible>();
  config.resolver = std::make_shared<Offers>();
  config.success = std::make_shared<WholeStore>(FileSuccessStore{transactions, elevated});
  Service service(std::move(config));
  Say("told " + Line(service.StartStartupCheck()));
  // The quiet check runs on a task of its own; it is let finish.
  while (service.State().State == snapshotChecking) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}

int Update(const fs::path& transactions, const fs::path& elevated, const fs::path& lock, const std::string& exe,
           const std::string& hold) {
  std::mutex mu;
  std::condition_variable changed;
  bool closed = false;
  // The window's main thread: closes when asked, unless it never answers.
  webshell::RunningApplication app{
      .browser = {},
      .invoke_on_main = [&](std::function<void()> fn) -> errors::Result<void> {
        Say("exiting");
        if (hold == "exit-host") Hang();
        fn();
        return errors::Ok();
      },
      .destroy =
          [&] {
            std::lock_guard guard(mu);
            closed = true;
            changed.notify_all();
          },
  };
  webshell::SetRunningApplication(&app);
  const std::filesystem::path prompt = platform::testing::PromptStandIn();
  quorvantide::ReplacementPlatform platform = quorvantide::LinuxReplacementPlatform(prompt);
  platform.executable = [exe]() -> errors::Result<std::string> { return exe; };
  auto launcher = std::make_shared<quorvantide::coordinatedReplacementLauncher>(
      std::make_shared<quorvantide::quorvantideReplacementLauncher>(platform), zevkomutation::Coordinator(lock));
  ServiceConfig config;
  config.installedVersion = kInstalled;
  config.eligibility = std::make_shared<Eligible>();
  config.resolver = std::make_shared<Offers>();
  config.downloader = std::make_shared<StagedDownloads>(transactions, hold == "after-request");
  config.replacement = launcher;
  config.success = std::make_shared<WholeStore>(FileSuccessStore{transactions, elevated});
  Service service(std::move(config));
  (void)service.StartStartupCheck();
  if (service.CheckNow().State != snapshotAvailable) {
    Say("ended " + Line(service.State()));
    return 1;
  }
  (void)service.InstallNow();
  std::unique_lock guard(mu);
  while (!closed && service.State().State != snapshotFailed) changed.wait_for(guard, std::chrono::milliseconds(5));
  Say("ended " + Line(service.State()));
  webshell::SetRunningApplication(nullptr);
  return 0;
}

int Updater(const fs::path& transactions, const fs::path& elevated, const fs::path& report, const std::string& state,
            int argc, char** argv) {
  if (state != "none" && argc == 1) {
    const std::string id = argv[0];
    auto bytes = readPrivateRegularFile(transactions / id / transactionFileName, transactionRecordLimit);
    Transaction t;
    if (!bytes || !unmarshalStrict(*bytes, t)) return 1;
    t.state = state;
    if (state == stateFailed) {
      t.failureStage = "msi-install";
      t.failureCode = 1603;
    }
    // Owned by root, readable by the user, published by a rename.
    fs::create_directories(elevated);
    const fs::path temporary = elevated / (id + ".json.tmp");
    {
      std::ofstream out(temporary, std::ios::binary);
      out << encodeTransaction(t);
    }
    ::chmod(temporary.c_str(), 0644);
    fs::rename(temporary, elevated / (id + ".json"));
  }
  // Last, so that a test that sees the report finds the result too.
  std::string line;
  for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
  {
    std::ofstream out(report.string() + ".tmp");
    out << line << "\n";
  }
  fs::rename(report.string() + ".tmp", report);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The service's own tasks may still be ending when main returns; OpenSSL's
  // clean-up at exit would then free their thread state under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "startup" && argc == 5) return Startup(argv[2], argv[3], argv[4]);
  if (mode == "update" && argc == 7) return Update(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (mode == "updater" && argc >= 6) return Updater(argv[2], argv[3], argv[4], argv[5], argc - 6, argv + 6);
  std::fprintf(stderr, "usage: handover_child startup|update|updater ...\n");
  return 2;
}
