// The validator across processes: resolutions of two processes that
// overlap, and a process killed within the validator's save.
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/process.h"
#include "releaseserver/programchannel.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"

namespace appupdate {
namespace {

namespace fs = std::filesystem;
using releaseserver::ProgramRelease;

// The marker for a file that cannot be opened keeps a missing validator distinct from an empty one
// in the comparisons.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<none>";
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs each resolution in a helper process against one shared server and one validator path, so
// overlapping and killed runs meet in the file just as separate programs would.
class ResolverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = releaseserver::Server::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto key = releaseserver::SigningKey::Generate("zevko-catalog-production-v1");
    ASSERT_TRUE(key);
    key_ = *key;
    dir_ = fs::temp_directory_path() / ("appupdate-process-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms(0700));
    // The helper is another process and cannot be handed a client object, so it gets the server's
    // CA as a file.
    ca_ = dir_ / "ca.pem";
    std::ofstream(ca_) << server_->CACertPEM();
    validator_ = dir_ / "updates" / "catalog-validator.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The package bytes depend on the version alone. Publishing 1.4.0 again in a later generation
  // therefore repeats its digest and does not count as changed bytes.
  releaseserver::Published Publish(std::int64_t generation, const std::vector<std::string>& versions) {
    std::vector<ProgramRelease> releases;
    for (const std::string& v : versions) {
      ProgramRelease r;
      r.version = v;
      r.package = "package of " + v;
      releases.push_back(r);
    }
    auto published = server_->Publish(releaseserver::ProgramPublication(key_, generation, releases));
    EXPECT_TRUE(published) << published.error().Message();
    return *published;
  }

  std::future<errors::Result<platform::ProcessResult>> Start(const std::string& stop = "") {
    // The installed version is 1.0.0, below every version these tests publish, so each successful
    // run has something to offer.
    std::vector<std::string> args = {server_->BaseURL(), ca_.string(), key_.id,
                                     seam::crypto::EncodeHex(key_.public_key), validator_.string(), "1.0.0"};
    if (!stop.empty()) args.push_back(stop);
    // args is captured by value because the helper may run long after Start has returned.
    return std::async(std::launch::async, [args] {
      return platform::RunProcess(context::Context::Background(), RESOLVE_HELPER, args);
    });
  }
  platform::ProcessResult Run(const std::string& stop = "") {
    auto result = Start(stop).get();
    EXPECT_TRUE(result) << result.error().Message();
    return result ? *result : platform::ProcessResult{};
  }

  // Waits until the server has been asked for path (a resolution held there).
  bool Requested(const std::string& path) {
    // Bounds a failing test only; a request that has arrived is noticed within about one 10 ms
    // pause.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& p : server_->Requests()) {
        if (p == path) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Builds the exact text expected in the file. std::map iterates in key order, so the identities
  // appear sorted however the caller lists them.
  std::string Validator(std::int64_t generation, const releaseserver::Published& published,
                        const std::map<std::string, std::string>& releases) {
    std::string text = "{\n  \"generation\": " + std::to_string(generation) + ",\n  \"payloadSHA256\": \"" +
                       seam::crypto::EncodeHex(seam::crypto::DigestBytes(seam::crypto::SHA256Of(published.payload_bytes))) +
                       "\",\n  \"releases\": {";
    // The first entry follows a bare line break and later ones a comma and a line break, which
    // leaves no trailing comma.
    const char* sep = "\n";
    for (const auto& [identity, digest] : releases) {
      text += std::string(sep) + "    \"" + identity + "\": \"" + digest + "\"";
      sep = ",\n";
    }
    return text + "\n  }\n}";
  }

  std::string Digest(const releaseserver::Published& published, const std::string& version) {
    return published.Find("quorvantide", version)->object.sha256;
  }

  std::unique_ptr<releaseserver::Server> server_;
  releaseserver::SigningKey key_;
  fs::path dir_, ca_, validator_;
};

// A resolution that read an older pointer finishes after one of a newer
// pointer: it must not write its generation over the newer one.
TEST_F(ResolverProcessTest, SlowerOlderResolutionDoesNotRollTheValidatorBack) {
  auto at4 = Publish(4, {"1.4.0"});
  ASSERT_EQ(Run().exitCode, 0);
  auto at5 = Publish(5, {"1.4.0", "1.5.0"});
  const std::string held = at5.Find("quorvantide", "1.5.0")->manifest.key;
  // Manifests are fetched after the pointer was read and the validator loaded. Once this one is
  // requested, the slow run is known to hold pointer 5 and to have loaded generation 4.
  server_->SetFault(held, releaseserver::Fault::Hold());
  auto slow = Start();
  ASSERT_TRUE(Requested(held));

  // This feed leaves out 1.5.0, so the fast run does not ask for the held manifest and can finish
  // first.
  auto at6 = Publish(6, {"1.6.0"});
  auto fast = Run();
  EXPECT_EQ(fast.exitCode, 0) << fast.output;
  const std::string newest =
      Validator(6, at6, {{"1.4.0/windows/amd64", Digest(at4, "1.4.0")}, {"1.6.0/windows/amd64", Digest(at6, "1.6.0")}});
  EXPECT_EQ(ReadFile(validator_), newest);

  // The slow run passed its first check as 5 > 4. The repeated check under the lock sees 6 in the
  // file and refuses 5.
  server_->ClearFault(held);
  auto late = slow.get();
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(late->exitCode, 2) << late->output;
  EXPECT_EQ(late->output, "appupdate: signed channel generation regressed\n");
  EXPECT_EQ(ReadFile(validator_), newest);
}

// A resolution of a newer pointer that saves after one of an older pointer
// keeps what the older one observed.
TEST_F(ResolverProcessTest, LaterNewerResolutionKeepsWhatTheOtherObserved) {
  auto at4 = Publish(4, {"1.4.0"});
  ASSERT_EQ(Run().exitCode, 0);
  auto at7 = Publish(7, {"1.7.0"});
  const std::string held = at7.Find("quorvantide", "1.7.0")->manifest.key;
  // Same arrangement with the newer pointer held back: the slow run has loaded generation 4 and
  // carries generation 7.
  server_->SetFault(held, releaseserver::Fault::Hold());
  auto slow = Start();
  ASSERT_TRUE(Requested(held));

  auto at6 = Publish(6, {"1.6.0"});
  auto fast = Run();
  EXPECT_EQ(fast.exitCode, 0) << fast.output;

  server_->ClearFault(held);
  auto late = slow.get();
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(late->exitCode, 0) << late->output;
  // 1.6.0 is in neither the slow run's feed nor the validator it loaded. It can come only from the
  // merge with the file as it stands at the save.
  EXPECT_EQ(ReadFile(validator_), Validator(7, at7,
                                            {{"1.4.0/windows/amd64", Digest(at4, "1.4.0")},
                                             {"1.6.0/windows/amd64", Digest(at6, "1.6.0")},
                                             {"1.7.0/windows/amd64", Digest(at7, "1.7.0")}}));
}

// The file must hold the complete old text or the complete new text, wherever in the save the
// process dies.
TEST_F(ResolverProcessTest, KilledWithinTheSaveLeavesOldOrNew) {
  struct Case {
    std::string stop;
    bool renamed;
  };
  for (const Case& c : {Case{"write", false}, Case{"sync", false}, Case{"replace", true}}) {
    SCOPED_TRACE(c.stop);
    // The previous case ended at generation 3. Without this removal, publishing generation 2 again
    // would be refused as a regression.
    fs::remove_all(validator_.parent_path());
    auto at2 = Publish(2, {"1.2.0"});
    ASSERT_EQ(Run().exitCode, 0);
    const std::string old_bytes = ReadFile(validator_);
    auto at3 = Publish(3, {"1.2.0", "1.3.0"});
    const std::string new_bytes = Validator(
        3, at3, {{"1.2.0/windows/amd64", Digest(at2, "1.2.0")}, {"1.3.0/windows/amd64", Digest(at3, "1.3.0")}});

    auto killed = Run(c.stop);
    // Shows that the helper really died at the requested step; a helper that ran to its end would
    // leave no signal.
    EXPECT_EQ(killed.signal, SIGKILL) << killed.output;
    EXPECT_EQ(ReadFile(validator_), c.renamed ? new_bytes : old_bytes);

    // The next resolution goes on from what is there.
    auto next = Run();
    // After "write" and "sync" this run moves from generation 2 to 3. After "replace" it finds 3
    // with the same payload digest, which is accepted too. Success also requires that the killed
    // process left no lock that blocks others.
    EXPECT_EQ(next.exitCode, 0) << next.output;
    EXPECT_EQ(next.output, "1.3.0\n");
    EXPECT_EQ(ReadFile(validator_), new_bytes);
  }
}

}  // namespace
}  // namespace appupdate
