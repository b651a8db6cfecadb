// The test release server: publishing and serving.
#include "releaseserver/releaseserver.h"

#include <algorithm>
#include <memory>

#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"
#include "tlsfixture/tlsfixture.h"

namespace releaseserver {

using nlohmann::ordered_json;

errors::Result<SigningKey> SigningKey::Generate(std::string id) {
  auto pair = TRY(crypto::GenerateEd25519());
  return SigningKey{std::move(id), std::move(pair.public_key), std::move(pair.seed)};
}

// Of two keys with the same id, the later one stays.
std::map<std::string, std::string> Anchors(const std::vector<SigningKey>& keys) {
  std::map<std::string, std::string> anchors;
  for (const SigningKey& key : keys) anchors[key.id] = key.public_key;
  return anchors;
}

// The pointer leads into packages, so it lasts only as long as this Published is neither changed
// nor destroyed. The first match in publication order is returned.
const PublishedPackage* Published::Find(std::string_view app, std::string_view version, std::string_view os,
                                        std::string_view arch) const {
  for (const PublishedPackage& p : packages) {
    if (p.release.app == app && p.release.version == version && p.release.os == os && p.release.arch == arch) {
      return &p;
    }
  }
  return nullptr;
}

// Each factory sets one kind of fault. When fields are combined, the handler in Start looks at
// them in a fixed order: pending, hold, stall, then a false or absent length, endless, body_size
// and body. A fault with nothing but a status still sends the path's stored bytes under that
// status.
Fault Fault::Status(int status) {
  Fault f;
  f.status = status;
  return f;
}

Fault Fault::Redirect(std::string location) {
  Fault f;
  f.status = 302;
  f.location = std::move(location);
  return f;
}

Fault Fault::Body(std::string bytes) {
  Fault f;
  f.body = std::move(bytes);
  return f;
}

// The body is made of spaces. A size of 0 counts as not set, and the stored file is sent.
Fault Fault::Oversize(std::size_t bytes) {
  Fault f;
  f.body_size = bytes;
  return f;
}

Fault Fault::Endless() {
  Fault f;
  f.endless = true;
  return f;
}

Fault Fault::Stall(std::chrono::milliseconds duration) {
  Fault f;
  f.stall = duration;
  return f;
}

Fault Fault::Hold() {
  Fault f;
  f.hold = true;
  return f;
}

Fault Fault::HoldAfter(std::size_t bytes) {
  Fault f;
  f.hold = true;
  f.hold_after = bytes;
  return f;
}

Fault Fault::WrongLength(std::size_t declared) {
  Fault f;
  f.declared_length = declared;
  return f;
}

Fault Fault::NoLength() {
  Fault f;
  f.no_length = true;
  return f;
}

// Unlike a hold, this keeps back the headers too, and the files are looked up again once the wait
// ends.
Fault Fault::Pending() {
  Fault f;
  f.pending = true;
  return f;
}

// A copy of what is held for one path, so the handler can send it without keeping the lock. With
// neither a fault nor a body the answer is 404.
struct Server::Answer {
  std::optional<Fault> fault;
  std::optional<std::string> body;
};

errors::Result<std::unique_ptr<Server>> Server::Start() {
  std::unique_ptr<Server> server(new Server());
  // The handler keeps this raw pointer. It stays valid because the object does not move when its
  // unique_ptr does, and the destructor stops the HTTPS server first.
  Server* self = server.get();
  auto https = tlsfixture::Server::Start([self](httplib::Server& s) {
    s.Get(R"(/.*)", [self](const httplib::Request& req, httplib::Response& res) {
      // Stored paths have no leading slash: "/channels/a.json" is looked up as "channels/a.json".
      std::string path = req.path.substr(1);
      Answer answer = self->Lookup(path);
      if (answer.fault && answer.fault->pending) {
        std::unique_lock lock(self->mu_);
        // The fault is looked up afresh at each wake-up, since it may have been removed or
        // replaced by another kind. The destructor also ends the wait.
        self->stop_cv_.wait(lock, [self, &path] {
          auto f = self->faults_.find(path);
          return self->stopping_ || f == self->faults_.end() || !f->second.pending;
        });
        if (self->stopping_) {
          res.status = 503;
          return;
        }
        // Current rather than Lookup: the lock is already held, so taking it again would deadlock,
        // and the request is already recorded. The new answer holds what was published during the
        // wait, and a fault set meanwhile is handled by the steps below.
        answer = self->Current(path);
      }
      if (answer.fault && answer.fault->hold) {
        if (!answer.body) {
          res.status = 404;
          return;
        }
        // The headers go out at once (and the first bytes asked for); the
        // rest of the body waits for the test.
        auto body = std::make_shared<const std::string>(std::move(*answer.body));
        res.status = 200;
        res.set_content_provider(
            body->size(), "application/octet-stream",
            [self, path, body, first = answer.fault->hold_after](size_t offset, size_t length,
                                                                  httplib::DataSink& sink) {
              // The provider is called again with the offset reached so far. For 10 bytes held
              // after 4, the call at offset 0 sends 4 bytes, and the call at offset 4 waits and
              // then sends the other 6.
              if (offset < first) return sink.write(body->data() + offset, std::min(length, first - offset));
              {
                // The lock is confined to this block, so that a slow client does not block other
                // requests during the write.
                std::unique_lock lock(self->mu_);
                self->stop_cv_.wait(lock, [self, &path] {
                  auto f = self->faults_.find(path);
                  return self->stopping_ || f == self->faults_.end() || !f->second.hold;
                });
                // Returning false breaks off the response short of its announced length.
                if (self->stopping_) return false;
              }
              // These are the bytes captured when the request came in, even if the path was given
              // others during the hold.
              return sink.write(body->data() + offset, length);
            });
        return;
      }
      if (answer.fault && answer.fault->stall.count() > 0) {
        std::unique_lock lock(self->mu_);
        // Waits on the condition instead of sleeping so that shutdown cuts it short. Clearing the
        // fault does not, and the answer taken before the stall is the one sent.
        self->stop_cv_.wait_for(lock, answer.fault->stall, [self] { return self->stopping_; });
      }
      if (!answer.fault) {
        if (!answer.body) {
          res.status = 404;
          return;
        }
        res.status = 200;
        res.set_content(*answer.body, "application/octet-stream");
        return;
      }
      const Fault& fault = *answer.fault;
      res.status = fault.status;
      if (!fault.location.empty()) res.set_header("Location", fault.location);
      if (fault.declared_length || fault.no_length) {
        auto bytes = std::make_shared<const std::string>(fault.body ? *fault.body : answer.body.value_or(""));
        if (fault.no_length) {
          // Chunked transfer announces no length. The whole body goes out in one call; an empty
          // one skips the write and goes straight to done().
          res.set_chunked_content_provider("application/octet-stream", [bytes](size_t offset, httplib::DataSink& sink) {
            if (offset < bytes->size() && !sink.write(bytes->data() + offset, bytes->size() - offset)) return false;
            sink.done();
            return true;
          });
        } else {
          // With 60 bytes held and 100 declared, 60 are sent and the connection then ends early;
          // with 10 declared, the client gets the first 10.
          res.set_content_provider(*fault.declared_length, "application/octet-stream",
                                   [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Past the bytes held: end the connection short of the length.
                                     if (offset >= bytes->size()) return false;
                                     return sink.write(bytes->data() + offset, std::min(length, bytes->size() - offset));
                                   });
        }
        return;
      }
      if (fault.endless) {
        res.set_chunked_content_provider("application/octet-stream", [self](size_t, httplib::DataSink& sink) {
          {
            // Checked before each chunk, because otherwise only a client that goes away would end
            // this response and shutdown could wait on it.
            std::lock_guard lock(self->mu_);
            if (self->stopping_) {
              sink.done();
              return true;
            }
          }
          static const std::string chunk(64 * 1024, ' ');
          return sink.write(chunk.data(), chunk.size());
        });
      } else if (fault.body_size > 0) {
        res.set_content(std::string(fault.body_size, ' '), "application/octet-stream");
      } else if (fault.body) {
        res.set_content(*fault.body, "application/octet-stream");
      } else if (answer.body) {
        res.set_content(*answer.body, "application/octet-stream");
      }
    });
  });
  if (!https) return https.error();
  server->https_ = std::move(*https);
  return server;
}

Server::~Server() {
  {
    // The flag is set under the lock so that a handler between its check and its wait cannot miss
    // the wake-up. Parked handlers have to be released before Stop, as nothing else would end
    // them. https_ is null when Start failed.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (https_) https_->Stop();
}

std::string Server::BaseURL() const { return https_->BaseURL(); }

const std::string& Server::CACertPEM() const { return https_->certificates().ca_cert_pem; }

httpsclient::Options Server::ClientOptions() const {
  httpsclient::Options options;
  options.extra_ca_pem = CACertPEM();
  return options;
}

// Records the request even when the answer will be 404. Fault and body are read under one lock, so
// they belong to the same moment.
Server::Answer Server::Lookup(const std::string& path) {
  std::lock_guard lock(mu_);
  requests_.push_back(path);
  return Current(path);
}

// Takes no lock itself: the caller must hold mu_.
Server::Answer Server::Current(const std::string& path) const {
  Answer answer;
  if (auto f = faults_.find(path); f != faults_.end()) answer.fault = f->second;
  if (auto file = files_.find(path); file != files_.end()) answer.body = file->second;
  return answer;
}

// The path is derived from the content, so the same bytes land at the same path and a changed
// package never replaces an earlier one.
ObjectRef Server::PutObject(std::string bytes) {
  std::string hex = crypto::EncodeHex(crypto::DigestBytes(crypto::SHA256Of(bytes)));
  ObjectRef ref{"objects/" + hex, "sha256:" + hex};
  Put(ref.key, std::move(bytes));
  return ref;
}

// Wakes nobody: a pending request goes on waiting until its fault is cleared or replaced. Store
// the new content first and clear the fault afterwards, or the request may be answered with the
// old state.
void Server::Put(std::string path, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[std::move(path)] = std::move(bytes);
}

void Server::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  files_.erase(path);
}

std::optional<std::string> Server::Get(const std::string& path) const {
  std::lock_guard lock(mu_);
  if (auto it = files_.find(path); it != files_.end()) return it->second;
  return std::nullopt;
}

// A path has one fault at a time, so this replaces an earlier one. The notify is needed because
// replacing a hold or pending fault with another kind releases the requests parked on it.
void Server::SetFault(std::string path, Fault fault) {
  {
    std::lock_guard lock(mu_);
    faults_[std::move(path)] = std::move(fault);
  }
  stop_cv_.notify_all();
}

void Server::ClearFault(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    faults_.erase(path);
  }
  stop_cv_.notify_all();
}

std::optional<Fault> Server::FaultOf(const std::string& path) const {
  std::lock_guard lock(mu_);
  if (auto f = faults_.find(path); f != faults_.end()) return f->second;
  return std::nullopt;
}

// Releases every request parked on a hold or pending fault, whatever its path.
void Server::ClearFaults() {
  {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  stop_cv_.notify_all();
}

std::vector<std::string> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

namespace {

// Changes only a first letter from a to z: "quorvantide" becomes "Quorvantide".
std::string DisplayName(std::string app) {
  if (!app.empty() && app[0] >= 'a' && app[0] <= 'z') app[0] = static_cast<char>(app[0] - 'a' + 'A');
  return app;
}

ordered_json RefMembers(ordered_json object, const ObjectRef& ref) {
  object["key"] = ref.key;
  object["sha256"] = ref.sha256;
  return object;
}

}  // namespace

// Works from the inside out, because each layer names the digest of the one below: packages,
// manifests, feed, signed payload, envelope. The pointer is stored last, so a client never reads
// one whose objects are not there yet. If signing fails, the earlier pointer stays in place,
// though objects already stored remain.
errors::Result<Published> Server::Publish(const Publication& pub) {
  Published out;
  const SigningKey& package_signer = pub.package_signer ? *pub.package_signer : pub.signer;
  std::string base = BaseURL();

  // Packages and their manifests.
  ordered_json manifest_refs = ordered_json::array();
  for (const Release& release : pub.releases) {
    PublishedPackage p;
    p.release = release;
    p.object = PutObject(release.package);
    p.url = base + "/" + p.object.key;
    // Either way this is an Ed25519 signature; the setting decides whether its message is the 32
    // raw digest bytes or the whole package.
    const std::string signed_bytes = pub.package_signature == PackageSignature::kOverDigest
                                         ? crypto::DigestBytes(crypto::SHA256Of(release.package))
                                         : release.package;
    p.signature_hex = crypto::EncodeHex(TRY(crypto::SignEd25519(package_signer.seed, signed_bytes)));
    ordered_json artifact = {{"role", "bundle"}};
    if (!release.kind.empty()) artifact["kind"] = release.kind;
    ordered_json manifest = {{"schemaVersion", 1},
                             {"app", release.app},
                             {"version", release.version},
                             {"os", release.os},
                             {"arch", release.arch},
                             {"minHubVersion", release.min_hub_version},
                             {"controlApiRange", ">=1.0 <2.0"},
                             {"publishedAt", "2026-01-02T03:04:05Z"},
                             {"artifacts", {RefMembers(artifact, p.object)}}};
    // Edited before it is serialised, so the stored object and the digest in the payload both
    // describe the edited manifest.
    if (pub.edit_manifest) pub.edit_manifest(release, manifest);
    p.manifest_bytes = manifest.dump();
    p.manifest = PutObject(p.manifest_bytes);
    manifest_refs.push_back(RefMembers({{"app", release.app},
                                        {"version", release.version},
                                        {"os", release.os},
                                        {"arch", release.arch}},
                                       p.manifest));
    out.packages.push_back(std::move(p));
  }

  // The feed, apps in order of their first release.
  ordered_json apps = ordered_json::array();
  std::vector<std::string> order;
  for (const Release& r : pub.releases) {
    if (std::find(order.begin(), order.end(), r.app) == order.end()) order.push_back(r.app);
  }
  for (const std::string& app : order) {
    ordered_json versions = ordered_json::array();
    std::string latest;
    for (const PublishedPackage& p : out.packages) {
      if (p.release.app != app) continue;
      versions.push_back({{"version", p.release.version},
                          {"os", p.release.os},
                          {"arch", p.release.arch},
                          {"url", p.url},
                          {"sha256", p.object.sha256},
                          {"signature", p.signature_hex}});
      // The last listed release wins, not the highest version: 1.5.0 followed by 1.4.0 gives
      // 1.4.0, unless pub.latest names another.
      latest = p.release.version;
    }
    if (auto it = pub.latest.find(app); it != pub.latest.end()) latest = it->second;
    apps.push_back({{"app", app}, {"display_name", DisplayName(app)}, {"latest", latest}, {"versions", versions}});
  }
  ordered_json feed = {{"catalog_version", "1.0"}, {"apps", apps}};
  if (pub.edit_feed) pub.edit_feed(feed);
  out.feed_bytes = feed.dump();
  out.feed = PutObject(out.feed_bytes);

  // The signed payload and its envelope.
  ordered_json payload = {{"channel", pub.signed_channel},
                          {"generation", pub.generation},
                          {"feed", RefMembers(ordered_json::object(), out.feed)},
                          {"manifests", manifest_refs}};
  // An edit here is made before signing, so the changed payload still carries a valid signature.
  if (pub.edit_payload) pub.edit_payload(payload);
  out.payload_bytes = payload.dump();
  // Signs the exact serialised bytes, which the envelope carries in Base64, so a reader can verify
  // them without having to reproduce the JSON formatting.
  std::string signature = TRY(crypto::SignEd25519(pub.signer.seed, out.payload_bytes));
  ordered_json envelope = {{"schemaVersion", 1},
                           {"channel", pub.signed_channel},
                           {"generation", pub.generation},
                           {"publishedAt", "2026-01-02T03:04:05Z"},
                           {"payload", crypto::EncodeBase64(out.payload_bytes)},
                           {"signatureAlg", "ed25519"},
                           {"keyId", pub.key_id.empty() ? pub.signer.id : pub.key_id},
                           {"signature", crypto::EncodeBase64(signature)}};
  // An edit here comes after signing, so changing the payload or signature gives a pointer that
  // fails verification. The envelope's own channel and generation are copies outside the signed
  // bytes.
  if (pub.edit_envelope) pub.edit_envelope(envelope);
  out.pointer_bytes = envelope.dump(2);
  out.pointer_path = pub.pointer_path.empty() ? "channels/" + pub.signed_channel + ".json" : pub.pointer_path;
  Put(out.pointer_path, out.pointer_bytes);
  return out;
}

}  // namespace releaseserver
