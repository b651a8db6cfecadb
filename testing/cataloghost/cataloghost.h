// A product catalog host for tests: a real HTTPS server on 127.0.0.1 that
// publishes a signed pointer "channels/production.json" and content-
// addressed objects under "/product-catalog", as the maker's host does.
//
// The signing key is made when the host starts; its public half is what
// clients trust. Tests publish catalogs, replace any object with other
// bytes, answer chosen requests with a status first, and read the log of
// requests to count what a client asked for.
//
//   auto host = TRY(cataloghost::Host::Start());
//   host->Publish(catalog_bytes, 3, {{digest, png}});
//   config.BaseURL = host->BaseURL();
//   config.TrustedKeys = host->TrustedKeys();
//   config.HTTP.extra_ca_pem = host->CACertificate();
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "seam/errors/errors.h"
#include "seam/productcatalog/productcatalog.h"
#include "seam/productcatalog/testing/builders.h"
#include "tlsfixture/tlsfixture.h"

namespace cataloghost {

class Host {
 public:
  static errors::Result<std::unique_ptr<Host>> Start();
  ~Host();

  // "https://127.0.0.1:<port>/product-catalog"
  std::string BaseURL() const;
  std::string CACertificate() const;
  // The key id "product-catalog-production-v1" with the host's public key.
  seam::productcatalog::TrustedKeys TrustedKeys() const;
  const seam::productcatalog::testing::SigningKey& key() const { return key_; }

  // Stores the catalog and each image under its digest and signs a
  // pointer naming the catalog with the given revision.
  void Publish(const std::string& catalog, std::uint64_t revision,
               const std::map<std::string, std::string>& images = {});
  // Serves bytes at a path under the catalog root ("channels/production.json",
  // "objects/<64 hex>"), replacing what was there.
  void Put(const std::string& path, std::string bytes);
  void Remove(const std::string& path);

  // The next `times` requests of path are answered with status (and an
  // empty body, or a Location for 3xx) before the published object is served.
  void FailNext(const std::string& path, int status, int times = 1);
  // Each request of path waits this long before it is answered.
  void Delay(const std::string& path, std::chrono::milliseconds delay);
  // The next request of path gets its body cut short after `bytes` bytes
  // (the connection closes); later requests are served whole.
  void TruncateNext(const std::string& path, std::size_t bytes);

  // Paths requested so far, relative to the catalog root, in order.
  std::vector<std::string> Requests() const;
  int Count(const std::string& path) const;
  void ClearRequests();

  // "objects/" and the 64 hexadecimal digits of digest text "sha256:...".
  static std::string ObjectPath(const std::string& digest);

 private:
  Host() = default;
  void Serve(const std::string& path, httplib::Response& response);

  std::unique_ptr<tlsfixture::Server> server_;
  seam::productcatalog::testing::SigningKey key_;
  mutable std::mutex mu_;  // guards every field below
  std::map<std::string, std::string> objects_;
  std::map<std::string, std::vector<int>> failures_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, std::size_t> truncations_;
  std::vector<std::string> requests_;
};

}  // namespace cataloghost
