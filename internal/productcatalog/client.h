// The signed source of the product catalog: the catalog host over HTTPS.
//
// Fetch reads "channels/production.json", verifies the pointer against the
// trust keys, then reads the catalog object and every distinct image it
// names from "objects/", each checked before the next step. Every body is
// read through a hard limit, no redirect is followed, one request may take
// 10 s and the whole fetch 30 s (or less when the caller's context ends
// sooner). A transport failure, a read failure or a status from 500 to 599
// is tried once more at once; nothing is tried a third time. Every failure
// wraps exactly one of ErrCatalogUnavailable and ErrUntrustedCatalog.
//
//   auto client = TRY(productcatalog::NewClient({.BaseURL = url, .TrustedKeys = keys, .ClientVersion = "0.40.0"}));
//   auto candidate = TRY(client.Fetch(ctx));
#pragma once

#include <chrono>
#include <string>

#include "httpsclient/httpsclient.h"
#include "productcatalog/candidate.h"

namespace productcatalog {

inline constexpr std::string_view pointerPath = "channels/production.json";
inline constexpr std::chrono::seconds fetchTimeout{30};
inline constexpr std::chrono::seconds requestTimeout{10};

struct ClientConfig {
  // The catalog address: an absolute URL whose path is the catalog's root.
  std::string BaseURL;
  // Key id to Ed25519 public key bytes.
  seam::productcatalog::TrustedKeys TrustedKeys;
  // The program's version.
  std::string ClientVersion;
  // Transport settings; the defaults are the program's (10 s per request).
  // Tests add their CA here and may shorten the time limits.
  httpsclient::Options HTTP;
  std::chrono::milliseconds FetchTimeout = fetchTimeout;
};

class Client final : public Source {
 public:
  errors::Result<Candidate> Fetch(const context::Context& ctx) const override;

  // The address of an object under the catalog root.
  std::string url(std::string_view relative) const;

 private:
  friend errors::Result<Client> NewClient(ClientConfig config);
  Client(std::string base, seam::productcatalog::TrustedKeys keys, std::string version, httpsclient::Client http,
         std::chrono::milliseconds fetch_timeout)
      : base_(std::move(base)),
        keys_(std::move(keys)),
        version_(std::move(version)),
        http_(std::move(http)),
        fetch_timeout_(fetch_timeout) {}

  errors::Result<std::string> fetch(const context::Context& ctx, std::string_view relative,
                                    std::uint64_t limit) const;

  std::string base_;  // canonical, without trailing "/"
  seam::productcatalog::TrustedKeys keys_;
  std::string version_;
  httpsclient::Client http_;
  std::chrono::milliseconds fetch_timeout_;
};

// Fails with "productcatalog: invalid catalog base URL" for an address
// without scheme or host or with user information, a query or a fragment,
// and with the validator's message for a client version that is not valid.
errors::Result<Client> NewClient(ClientConfig config);

}  // namespace productcatalog
