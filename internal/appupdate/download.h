// The package download of the program's own next release.
//
// Download turns an offered release into a staged, verified transaction: a
// new private folder named by a fresh identifier in the transactions
// folder, the package streamed into "artifact.<kind>" and its SHA-256 at
// once, the size, digest and Ed25519 signature (over the 32 raw digest
// bytes) checked against the signed release, and only then the record
// written in state "verified". Any failure removes the folder. A folder
// left by a download that was killed is removed by a later Download or
// Discard (download_sweep.h).
//
//   auto downloader = TRY(appupdate::NewDownloader(transactions));
//   auto tx = TRY(downloader.Download(ctx, "1.4.0", release, onProgress));
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "appupdate/copy_progress.h"
#include "appupdate/download_sweep.h"
#include "appupdate/release.h"
#include "appupdate/transaction.h"
#include "context/context.h"
#include "httpsclient/httpsclient.h"
#include "seam/errors/errors.h"

namespace appupdate {

// The time limit of one package exchange, the body included.
inline constexpr std::chrono::minutes downloadTimeout{30};

class Downloader {
 public:
  Downloader(std::filesystem::path transactions, httpsclient::Client client)
      : transactions_(std::move(transactions)),
        client_(std::move(client)),
        leases_(std::make_shared<Leases>()) {}

  // The new record, its StageFile the package's absolute path. Its folder
  // stays held against the sweep until RequestReplacement marks it, Discard
  // removes it or the process ends.
  errors::Result<Transaction> Download(const context::Context& ctx, const std::string& installedVersion,
                                       const ResolvedRelease& release, const ProgressFunc& progress) const;
  errors::Result<void> Discard(const std::string& id) const;
  errors::Result<void> RequestReplacement(const std::string& id) const;

 private:
  // The fill leases of downloaded transactions not yet marked or
  // discarded, by identifier; mu guards held and is taken alone.
  struct Leases {
    std::mutex mu;
    std::map<std::string, FillLease> held;
  };
  void release(const std::string& id) const;

  std::filesystem::path transactions_;
  httpsclient::Client client_;
  std::shared_ptr<Leases> leases_;
};

// The client options a downloader uses: 30 minutes for the whole exchange,
// no redirect followed, 64 KiB blocks.
httpsclient::Options downloadClientOptions();

// extra_ca_pem: PEM certificates trusted besides the system store (tests).
errors::Result<Downloader> NewDownloader(std::filesystem::path transactions, std::string extra_ca_pem = {});

}  // namespace appupdate
