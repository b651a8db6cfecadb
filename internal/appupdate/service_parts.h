// The program's own parts behind the self-update service's interfaces: the
// official-installation probe, the catalog client, the package downloader
// (which also marks a transaction for replacement) and the start-up
// reconciliation's file store.
#pragma once

#include <memory>

#include "appupdate/download.h"
#include "appupdate/eligibility.h"
#include "appupdate/resolver.h"
#include "appupdate/service.h"
#include "appupdate/successstore.h"

namespace appupdate {

std::shared_ptr<InstallEligibility> EligibilityOf(WindowsProbe probe);
std::shared_ptr<ReleaseResolver> ResolverOf(std::shared_ptr<CatalogClient> client);
// Without a downloader (its client could not be made) every download fails
// with that error and nothing is handed over.
std::shared_ptr<ArtifactDownloader> DownloaderOf(errors::Result<Downloader> downloader);
std::shared_ptr<StartupSuccessStore> SuccessStoreOf(FileSuccessStore store);

}  // namespace appupdate
