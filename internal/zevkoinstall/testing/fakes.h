// Fakes of the transaction's collaborators for tests: a scripted resolver,
// a fetcher that writes given bytes, a recording reporter, and a signed
// release made of given package bytes.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "hubupdate/formats.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "zevkoinstall/zevkoinstall.h"

namespace zevkoinstall::testing {

// A release of these bytes signed by a fresh key.
inline hubupdate::ResolvedRelease SignedRelease(const std::string& bytes, std::string version = "1.4.0",
                                                std::int64_t generation = 7) {
  // A new key per call: two releases of the same bytes differ in signer and signature.
  auto key = crypto::GenerateEd25519();
  hubupdate::ResolvedRelease release;
  release.Generation = generation;
  release.Version = std::move(version);
  release.URL = "https://127.0.0.1:1/objects/package";
  // Digest and signature cover the same bytes, so a fetcher that writes anything else gives a
  // package that matches neither.
  release.Digest = hubupdate::digestText(bytes);
  release.Signature = crypto::EncodeHex(*crypto::SignEd25519(key->seed, bytes));
  release.Kind = "msi";
  release.Signer = key->public_key;
  return release;
}

class FakeResolver final : public Resolver {
 public:
  // Starts as a failure, so a test that forgets to set an answer sees "no release" instead of an
  // empty release.
  errors::Result<hubupdate::ResolvedRelease> answer = errors::New("no release");
  std::optional<errors::Error> commitError;
  std::vector<hubupdate::ResolvedRelease> commits;
  int resolutions = 0;

  errors::Result<void> CommitResolvedRelease(const hubupdate::ResolvedRelease& release) override {
    // A refused commit is not recorded: commits holds the accepted ones alone.
    if (commitError) return *commitError;
    commits.push_back(release);
    return errors::Ok();
  }
  errors::Result<hubupdate::ResolvedRelease> ResolveLatestPackage(const context::Context&) override {
    // Counted before the answer is given, so failed resolutions count too.
    ++resolutions;
    return answer;
  }
};

// Writes bytes as a private file of the folder.
class FakeFetcher final : public Fetcher {
 public:
  std::string bytes;
  std::optional<errors::Error> failure;
  std::vector<std::string> urls;

  errors::Result<std::filesystem::path> Download(const context::Context&, const std::string& url,
                                                 const std::filesystem::path& folder) override {
    // Recorded before the scripted failure, so a test can see that a failed download was tried.
    urls.push_back(url);
    if (failure) return *failure;
    // The name is fixed, so a second download into the same folder overwrites the first.
    auto path = folder / ".Zevko-00000000000000000000000000000000.msi";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // mode is set and the path handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0600);
    return path;
  }
};

class RecordingReporter final : public ProgressReporter {
 public:
  std::vector<ProgressEvent> events;
  std::optional<errors::Error> failure;

  errors::Result<void> Report(const ProgressPhase& phase, const ProgressStatus& status, bool changed) override {
    // Keeps numbering and appending together when several threads report: without it two events
    // could get the same number.
    std::lock_guard lock(mu_);
    // Numbers start at 1, since size() is read before the event is added.
    events.push_back(ProgressEvent{static_cast<std::int64_t>(events.size() + 1), phase, status, changed, ""});
    // The event is kept even when the report fails, so tests can see what was attempted.
    if (failure) return *failure;
    return errors::Ok();
  }

 private:
  std::mutex mu_;
};

}  // namespace zevkoinstall::testing
