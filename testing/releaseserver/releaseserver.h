// A release server for tests: publishes signed release trees (channel
// pointer, feed, release manifests, package objects) with keys made at test
// time and serves them over real HTTPS on 127.0.0.1.
//
// Publish builds every document as a publisher would, signs the pointer's
// payload and each package with Ed25519, stores the objects under
// "objects/<sha256 hex>" and the pointer at its path. Objects are never
// removed, so an older pointer can be replayed. Hooks edit the documents
// before they are signed or stored, and per-path faults make the server
// misbehave (status, redirect, other bytes, oversize or endless bodies, a
// wrong or no Content-Length, stalls, bodies held until the test lets them
// go, whole answers waiting for what the path will hold). Every request path is logged in order. For tests only: keys live in
// memory and nothing is written to disk.
//
//   auto server = TRY(releaseserver::Server::Start());
//   auto key = TRY(releaseserver::SigningKey::Generate("release-test-v1"));
//   releaseserver::Publication pub{.signer = key, .releases = {{.version = "1.2.0", .package = "msi"}}};
//   auto published = TRY(server->Publish(pub));
//   checker.SetHTTPClient(TRY(httpsclient::Client::New(server->ClientOptions())));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpsclient/httpsclient.h"
#include "seam/errors/errors.h"

namespace tlsfixture {
class Server;
}

namespace releaseserver {

struct SigningKey {
  std::string id;
  std::string public_key;  // 32 bytes
  std::string seed;        // 32 bytes; test keys only

  static errors::Result<SigningKey> Generate(std::string id);
};

// Key id to public key, as the checker takes its trust anchors.
std::map<std::string, std::string> Anchors(const std::vector<SigningKey>& keys);

// One release of one app for one platform.
struct Release {
  std::string app = "zevko";
  std::string version;
  std::string os = "windows";
  std::string arch = "amd64";
  std::string kind = "msi";  // the bundle artifact's kind; empty leaves it out
  std::string min_hub_version = "0.1.0";
  std::string package;  // the package bytes
};

struct ObjectRef {
  std::string key;     // "objects/<64 hex>"
  std::string sha256;  // "sha256:<64 hex>"
};

// What a package's signature is made over: the package bytes (the product
// channels) or the 32 raw bytes of its SHA-256 digest (the program's own
// channel).
enum class PackageSignature { kOverBytes, kOverDigest };

// What one publication of a channel holds.
struct Publication {
  std::string signed_channel = "production";
  // Empty: "channels/<signed_channel>.json".
  std::string pointer_path;
  std::int64_t generation = 1;
  // Signs the pointer's payload and, unless package_signer is set, every
  // package.
  SigningKey signer;
  // The envelope's "keyId"; empty: signer.id.
  std::string key_id;
  std::optional<SigningKey> package_signer;
  PackageSignature package_signature = PackageSignature::kOverBytes;
  std::vector<Release> releases;
  // App id to its "latest"; an app not listed takes its last release.
  std::map<std::string, std::string> latest;
  // Hooks that edit a document before it is signed or stored.
  std::function<void(nlohmann::ordered_json& feed)> edit_feed;
  std::function<void(const Release&, nlohmann::ordered_json& manifest)> edit_manifest;
  std::function<void(nlohmann::ordered_json& payload)> edit_payload;
  std::function<void(nlohmann::ordered_json& envelope)> edit_envelope;
};

struct PublishedPackage {
  Release release;
  ObjectRef object;  // the package bytes
  std::string url;
  std::string signature_hex;
  ObjectRef manifest;
  std::string manifest_bytes;
};

struct Published {
  std::string pointer_path;
  std::string pointer_bytes;
  std::string payload_bytes;
  ObjectRef feed;
  std::string feed_bytes;
  std::vector<PublishedPackage> packages;

  // The package of that release, or nullptr.
  const PublishedPackage* Find(std::string_view app, std::string_view version, std::string_view os = "windows",
                               std::string_view arch = "amd64") const;
};

// How the server answers one path instead of serving what it holds.
struct Fault {
  int status = 200;
  std::string location;  // sent as Location when not empty
  // Replaces the stored bytes (also for paths that hold nothing).
  std::optional<std::string> body;
  // Sends this many bytes (spaces) instead of the body.
  std::size_t body_size = 0;
  // Sends bytes without end until the client goes away.
  bool endless = false;
  // Waits this long before answering (ended early when the server stops).
  std::chrono::milliseconds stall{0};
  // Sends the headers of the stored bytes at once and holds the body until
  // the fault of its path is cleared or replaced (the server stopping ends
  // the connection instead).
  bool hold = false;
  // With hold: this many bytes of the body go out at once, and the rest
  // is held (a download stands still part of the way).
  std::size_t hold_after = 0;
  // Sends the stored bytes (or body) under this Content-Length instead of
  // their own: a shorter one cuts the body, a longer one ends the
  // connection when the bytes run out.
  std::optional<std::size_t> declared_length;
  // Sends the stored bytes (or body) chunked, with no Content-Length.
  bool no_length = false;
  // Sends nothing until the fault of its path is cleared or replaced, and
  // then answers as the path and its fault are by then: a request waits
  // for a publication under way (the server stopping answers 503).
  bool pending = false;

  static Fault Status(int status);
  static Fault Redirect(std::string location);
  static Fault Body(std::string bytes);
  static Fault Oversize(std::size_t bytes);
  static Fault Endless();
  static Fault Stall(std::chrono::milliseconds duration);
  static Fault Hold();
  static Fault HoldAfter(std::size_t bytes);
  static Fault WrongLength(std::size_t declared);
  static Fault NoLength();
  static Fault Pending();
};

class Server {
 public:
  static errors::Result<std::unique_ptr<Server>> Start();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "https://127.0.0.1:<port>"
  std::string BaseURL() const;
  const std::string& CACertPEM() const;
  // Options of an HTTPS client that trusts this server.
  httpsclient::Options ClientOptions() const;

  errors::Result<Published> Publish(const Publication& publication);
  // Stores bytes as a content-addressed object.
  ObjectRef PutObject(std::string bytes);
  // Stores bytes at a relative path ("channels/x.json", "objects/...").
  void Put(std::string path, std::string bytes);
  void Remove(const std::string& path);
  std::optional<std::string> Get(const std::string& path) const;

  void SetFault(std::string path, Fault fault);
  void ClearFault(const std::string& path);
  void ClearFaults();
  // The fault set on the path, if any.
  std::optional<Fault> FaultOf(const std::string& path) const;

  // The relative paths requested so far, in order.
  std::vector<std::string> Requests() const;
  void ClearRequests();

 private:
  Server() = default;
  struct Answer;
  Answer Lookup(const std::string& path);
  // What the path holds and its fault; mu_ held.
  Answer Current(const std::string& path) const;

  std::unique_ptr<tlsfixture::Server> https_;
  mutable std::mutex mu_;  // guards files_, faults_, requests_, stopping_
  // Wakes stalled and held requests: on stop, and when faults change.
  std::condition_variable stop_cv_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Fault> faults_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
};

}  // namespace releaseserver
