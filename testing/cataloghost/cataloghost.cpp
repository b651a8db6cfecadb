/*
 * Serves an in-memory map of paths to bytes over HTTPS and lets a test script faults per path.
 * Test calls fill the object, failure, delay and truncation maps; each request that reaches the
 * handler is logged and answered from those maps. One mutex covers the maps and the log, because
 * requests arrive while the test thread is still changing them.
 */
#include "cataloghost/cataloghost.h"

#include <thread>

#include "seam/crypto/sha256.h"

namespace cataloghost {

namespace pct = seam::productcatalog::testing;

errors::Result<std::unique_ptr<Host>> Host::Start() {
  std::unique_ptr<Host> host(new Host());
  host->key_ = pct::NewSigningKey();
  // Moving the unique_ptr into the result leaves the Host at the same address, so the handlers can
  // keep this raw pointer.
  Host* self = host.get();
  host->server_ = TRY(tlsfixture::Server::Start([self](httplib::Server& s) {
    s.Get("/product-catalog/(.*)", [self](const httplib::Request& request, httplib::Response& response) {
      // The capture has no leading slash, so it matches the map keys as they are:
      // "/product-catalog/objects/ab" looks up "objects/ab".
      self->Serve(request.matches[1], response);
    });
  }));
  return host;
}

Host::~Host() {
  // Handlers use the maps and the mutex, which are destroyed before server_, so serving has to end
  // here first. server_ is null when Start failed.
  if (server_) server_->Stop();
}

std::string Host::BaseURL() const { return server_->BaseURL() + "/product-catalog"; }
std::string Host::CACertificate() const { return server_->certificates().ca_cert_pem; }
seam::productcatalog::TrustedKeys Host::TrustedKeys() const { return key_.Trusted(); }

std::string Host::ObjectPath(const std::string& digest) {
  constexpr std::string_view prefix = "sha256:";
  return "objects/" + (digest.starts_with(prefix) ? digest.substr(prefix.size()) : digest);
}

void Host::Publish(const std::string& catalog, std::uint64_t revision,
                   const std::map<std::string, std::string>& images) {
  std::string digest = seam::crypto::DigestText(seam::crypto::SHA256Of(catalog));
  std::string pointer = pct::SignedPointer(catalog, revision, key_);
  // Hashing and signing are done before locking. The objects and the pointer then change under one
  // lock, so no request sees the new pointer without its catalog.
  std::lock_guard lock(mu_);
  objects_[ObjectPath(digest)] = catalog;
  for (const auto& [image_digest, bytes] : images) objects_[ObjectPath(image_digest)] = bytes;
  objects_["channels/production.json"] = std::move(pointer);
}

void Host::Put(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  objects_[path] = std::move(bytes);
}

void Host::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  objects_.erase(path);
}

void Host::FailNext(const std::string& path, int status, int times) {
  std::lock_guard lock(mu_);
  // Statuses queue up behind earlier ones: 503 twice, then 404 once, answers 503, 503, 404.
  for (int i = 0; i < times; ++i) failures_[path].push_back(status);
}

void Host::Delay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[path] = delay;
}

void Host::TruncateNext(const std::string& path, std::size_t bytes) {
  std::lock_guard lock(mu_);
  truncations_[path] = bytes;
}

std::vector<std::string> Host::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int Host::Count(const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r == path;
  return n;
}

void Host::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void Host::Serve(const std::string& path, httplib::Response& response) {
  std::optional<int> failure;
  std::optional<std::size_t> truncate;
  std::chrono::milliseconds delay{0};
  std::optional<std::string> body;
  {
    // Copies out what the answer needs, so that a delayed request does not hold the lock while it
    // sleeps. Failures and truncations are used up here; a delay stays.
    std::lock_guard lock(mu_);
    requests_.push_back(path);
    if (auto it = failures_.find(path); it != failures_.end() && !it->second.empty()) {
      failure = it->second.front();
      it->second.erase(it->second.begin());
    }
    if (auto it = truncations_.find(path); it != truncations_.end()) {
      truncate = it->second;
      truncations_.erase(it);
    }
    if (auto it = delays_.find(path); it != delays_.end()) delay = it->second;
    if (auto it = objects_.find(path); it != objects_.end()) body = it->second;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (failure) {
    response.status = *failure;
    if (*failure >= 300 && *failure < 400) response.set_header("Location", "https://127.0.0.1:1/elsewhere");
    return;
  }
  if (!body) {
    response.status = 404;
    return;
  }
  response.status = 200;
  if (truncate) {
    // The provider runs after Serve has returned, so it shares ownership of the bytes.
    auto shared = std::make_shared<std::string>(std::move(*body));
    std::size_t cut = std::min(*truncate, shared->size());
    // Announces the full size but sends only cut bytes: for 10 bytes cut at 4, the first call
    // writes 4 and the next, at offset 4, returns false.
    response.set_content_provider(shared->size(), "application/octet-stream",
                                  [shared, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset >= cut) return false;  // closes the connection mid-body
                                    sink.write(shared->data() + offset, cut - offset);
                                    return true;
                                  });
    return;
  }
  response.set_content(std::move(*body), "application/octet-stream");
}

}  // namespace cataloghost
