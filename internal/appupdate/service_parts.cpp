/*
 * Adapts the concrete probe, catalog client, downloader and file store to the interfaces the
 * service calls. Each factory moves its argument into a private adapter, which then owns it and
 * forwards the calls. Two adapters do more than forward: the downloader one answers with a stored
 * creation error, and the success one also sweeps abandoned packages.
 */
#include "appupdate/service_parts.h"

#include <utility>

#include "appupdate/download_sweep.h"

namespace appupdate {

namespace {

class ProbeEligibility final : public InstallEligibility {
 public:
  explicit ProbeEligibility(WindowsProbe probe) : probe_(std::move(probe)) {}
  EligibilityResult Check(const context::Context& ctx) override { return probe_.Check(ctx); }

 private:
  WindowsProbe probe_;
};

class CatalogResolver final : public ReleaseResolver {
 public:
  // The client must not be null: Resolve uses it without a test.
  explicit CatalogResolver(std::shared_ptr<CatalogClient> client) : client_(std::move(client)) {}
  errors::Result<std::pair<ResolvedRelease, bool>> Resolve(const context::Context& ctx,
                                                           std::string_view installedVersion) override {
    return client_->Resolve(ctx, installedVersion);
  }

 private:
  std::shared_ptr<CatalogClient> client_;
};

// Both interfaces sit on one object because the service receives an ArtifactDownloader and finds
// RequestReplacement by dynamic_cast.
class FileDownloader final : public ArtifactDownloader, public ReplacementRequester {
 public:
  explicit FileDownloader(errors::Result<Downloader> downloader) : downloader_(std::move(downloader)) {}
  errors::Result<Transaction> Download(const context::Context& ctx, const std::string& installedVersion,
                                       const ResolvedRelease& release, const ProgressFunc& progress) override {
    // The creation error is passed on unchanged, so the service can still classify it by identity,
    // just as it does a failed download.
    if (!downloader_) return std::unexpected(downloader_.error());
    return downloader_->Download(ctx, installedVersion, release, progress);
  }
  errors::Result<void> Discard(const std::string& id) override {
    if (!downloader_) return std::unexpected(downloader_.error());
    return downloader_->Discard(id);
  }
  errors::Result<void> RequestReplacement(const std::string& id) override {
    if (!downloader_) return std::unexpected(downloader_.error());
    return downloader_->RequestReplacement(id);
  }

 private:
  errors::Result<Downloader> downloader_;
};

class FileSuccess final : public StartupSuccessStore {
 public:
  explicit FileSuccess(FileSuccessStore store) : store_(std::move(store)) {}
  StartupOutcome Consume(std::string_view currentVersion) override {
    // The outcome is read before the sweep and returned whatever the sweep does; its result is
    // ignored.
    StartupOutcome outcome = store_.Consume(currentVersion);
    // Once per start: what a program that ended before its hand-over left
    // (a whole verified package) goes now, not only at the next download.
    (void)sweepAbandoned(store_.Root);
    return outcome;
  }

 private:
  FileSuccessStore store_;
};

}  // namespace

std::shared_ptr<InstallEligibility> EligibilityOf(WindowsProbe probe) {
  return std::make_shared<ProbeEligibility>(std::move(probe));
}

std::shared_ptr<ReleaseResolver> ResolverOf(std::shared_ptr<CatalogClient> client) {
  return std::make_shared<CatalogResolver>(std::move(client));
}

std::shared_ptr<ArtifactDownloader> DownloaderOf(errors::Result<Downloader> downloader) {
  return std::make_shared<FileDownloader>(std::move(downloader));
}

std::shared_ptr<StartupSuccessStore> SuccessStoreOf(FileSuccessStore store) {
  return std::make_shared<FileSuccess>(std::move(store));
}

}  // namespace appupdate
