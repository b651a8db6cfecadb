// The release resolver: whether a newer release of the program itself is
// published on its own signed channel.
//
// Resolve reads the channel pointer, verifies its Ed25519 signature with a
// trust key, reads the feed and one signed manifest per release of the
// platform by content digest, and chooses a release (SelectLatestCompatible).
// The release validator ("catalog-validator.json") guards against
// rollback: its generation never falls, a generation keeps one payload, and
// a release identity once observed keeps its digest. Only failures of the
// local validator wrap ErrUnsafeUpdateState; everything else is a failed
// check. The validator is loaded, checked again and saved under a lock
// file beside it, so that two processes of the user never roll it back;
// within one client, resolutions run one at a time.
//
//   auto client = appupdate::NewCatalogClient(base, "quorvantide-production", keys, path, CurrentPlatform());
//   auto [release, offered] = TRY(client->Resolve(ctx, "1.4.0"));
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "appupdate/release.h"
#include "appupdate/updateerrors.h"
#include "context/context.h"
#include "httpsclient/httpsclient.h"
#include "platform/atomicwrite.h"

namespace appupdate {

struct objectRef;

// Every object and the pointer are at most this size.
inline constexpr std::size_t maximumCatalogObjectBytes = 1'048'576;

// Key id to raw Ed25519 public key.
using TrustKeys = std::map<std::string, std::string>;

class CatalogClient {
 public:
  // Resolves one request at a time; waits for a resolution in progress.
  errors::Result<std::pair<ResolvedRelease, bool>> Resolve(const context::Context& ctx,
                                                           std::string_view installed_version);

  // Replaces the HTTPS client (tests trust their own CA this way); it must
  // not follow redirects.
  void SetHTTPClient(httpsclient::Client client);
  // Routes the steps of the validator's atomic write (tests stop a process
  // within them).
  void SetValidatorWriteSteps(platform::AtomicWriteSteps steps);

  const std::string& BaseURL() const { return base_; }

 private:
  friend std::unique_ptr<CatalogClient> NewCatalogClient(std::string base, std::string channel, TrustKeys keys,
                                                         std::filesystem::path validator_path, Platform platform);
  CatalogClient() = default;

  // GET of base/key: status 200 and at most maximumCatalogObjectBytes.
  errors::Result<std::string> fetch(const context::Context& ctx, std::string_view key) const;
  // fetch of a content-addressed object, checked against its digest.
  errors::Result<std::string> fetchObject(const context::Context& ctx, const objectRef& ref) const;

  std::string base_;
  std::string channel_;
  TrustKeys keys_;
  std::filesystem::path validator_path_;
  Platform platform_;
  errors::Result<httpsclient::Client> http_ = errors::New("appupdate: no HTTPS client");
  platform::AtomicWriteSteps write_steps_;
  std::mutex validatorMu;
};

// Every trailing "/" of base is removed; the client's own HTTPS client
// limits each exchange to 10 s and follows no redirect. Never fails: a
// client that could not be made, or no trust key, fails every resolution.
std::unique_ptr<CatalogClient> NewCatalogClient(std::string base, std::string channel, TrustKeys keys,
                                                std::filesystem::path validator_path, Platform platform);

}  // namespace appupdate
