/*
 * Downloads a signed release into its own transaction folder and later lets that transaction be
 * discarded or marked for hand-over. Download checks the request, takes a lease against the sweep,
 * creates the folder and calls fill, which streams the body through a sink into file and hash,
 * verifies the result and writes the record last. The lease then moves into a table shared under a
 * mutex, where it stays until Discard or RequestReplacement gives it up by identifier.
 */
#include "appupdate/download.h"

#include <optional>

#include "appupdate/download_sweep.h"
#include "appupdate/handover.h"
#include "appupdate/privatefiles.h"
#include "appupdate/updateerrors.h"
#include "platform/files.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"

namespace appupdate {

namespace {

namespace fs = std::filesystem;

const errors::Error errInvalidRequest = errors::New("appupdate: invalid download request");
const errors::Error errInvalidAuthentication = errors::New("appupdate: invalid release authentication data");

// The kind names the package file; a kind that is not a plain word would
// put it elsewhere than in its transaction folder.
bool plainKind(std::string_view kind) {
  if (kind.empty()) return false;
  for (char c : kind) {
    // Dots, slashes and capitals are refused along with everything else outside a-z and 0-9: "msi"
    // passes, "../x" does not.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool validDigest(std::string_view digest) {
  // The prefix takes 7 of the 71 characters, which leaves 64 hex digits for the 32 bytes of a
  // SHA-256.
  return digest.size() == 71 && digest.starts_with("sha256:") && isLowerHex(digest.substr(7), 32);
}

// The package file and its digest, written together.
class FileAndDigest final : public ByteWriter {
 public:
  explicit FileAndDigest(const platform::UniqueFd& fd) : fd_(fd) {}
  errors::Result<std::size_t> Write(std::string_view bytes) override {
    // Hashed only after the whole block is in the file, so the digest covers no bytes that a
    // failed write left out.
    TRY(platform::WriteAll(fd_.get(), bytes));
    hash_.Update(bytes);
    return bytes.size();
  }
  crypto::Digest Sum() const { return hash_.Sum(); }

 private:
  const platform::UniqueFd& fd_;
  crypto::SHA256 hash_;
};

// The body of the package answer: judged by its head before the package
// file exists, then copied through a limit of the signed size plus one.
class PackageSink final : public httpsclient::BodySink {
 public:
  PackageSink(fs::path file, const ResolvedRelease& release, const ProgressFunc& progress)
      : file_(std::move(file)), release_(release), progress_(progress) {}

  errors::Result<void> Begin(const httpsclient::Response& head) override {
    status_ = head.status;
    if (status_ != 200) return stop_;
    // A missing or zero declared length is let through, and the count taken after the copy decides
    // instead. A positive length must equal the signed size, so a wrong package is refused before
    // any file is made.
    if (auto declared = head.DeclaredLength(); declared && (static_cast<std::uint64_t>(*declared) > maximumUpdateBytes ||
                                                           (*declared > 0 && *declared != release_.Size))) {
      sizeDisagrees_ = true;
      return stop_;
    }
    auto fd = createPrivateFile(file_);
    if (!fd) {
      createFailure_ = fd.error();
      return stop_;
    }
    fd_ = std::move(*fd);
    // The writer refers to fd_ and the copy refers to the writer, so they are set up in this order
    // and the sink must stay where it is once Begin has run.
    writer_.emplace(fd_);
    copy_.emplace(*writer_, release_.Size, progress_);
    return errors::Ok();
  }

  errors::Result<void> Write(std::string_view bytes) override {
    if (!copy_) return stop_;
    // The one byte beyond the signed size is what makes an overlong body visible. With size 10 and
    // 8 bytes written, room is 3: a block of 5 is cut to 3, the count becomes 11 and the later
    // comparison fails. A body of exactly 10 bytes leaves room for 1 and never reaches the limit.
    const std::int64_t room = release_.Size + 1 - copy_->Written();
    const bool reachesLimit = static_cast<std::int64_t>(bytes.size()) >= room;
    if (reachesLimit) bytes = bytes.substr(0, static_cast<std::size_t>(room));
    TRY(copy_->Deliver(bytes));
    // The limited body ends here, as an input ends: the size check decides.
    if (reachesLimit) return limitReached_;
    return errors::Ok();
  }

  // Whether the transfer ended because this sink ended it, not for a
  // failure of its own.
  bool stoppedByHead(const errors::Error& err) const { return err == stop_; }
  bool reachedLimit(const errors::Error& err) const { return err == limitReached_; }

  int status() const { return status_; }
  bool sizeDisagrees() const { return sizeDisagrees_; }
  const std::optional<errors::Error>& createFailure() const { return createFailure_; }
  bool fileCreated() const { return fd_.get() >= 0; }
  std::int64_t written() const { return copy_ ? copy_->Written() : 0; }
  // Needs the writer that Begin sets up, so call it only once fileCreated() has been found true.
  crypto::Digest digest() const { return writer_->Sum(); }
  platform::UniqueFd& fd() { return fd_; }

 private:
  fs::path file_;
  const ResolvedRelease& release_;
  const ProgressFunc& progress_;
  const errors::Error stop_ = errors::New("appupdate: download stopped");
  const errors::Error limitReached_ = errors::New("appupdate: download reached its limit");
  int status_ = 0;
  bool sizeDisagrees_ = false;
  std::optional<errors::Error> createFailure_;
  platform::UniqueFd fd_;
  std::optional<FileAndDigest> writer_;
  std::optional<ProgressCopy> copy_;
};

// Expects the folder to exist and leaves its removal on failure to Download. The checks run from
// cheap to costly: answer head, copy, size, digest, signature.
errors::Result<Transaction> fill(const httpsclient::Client& client, const context::Context& ctx,
                                 const std::string& installedVersion, const ResolvedRelease& release,
                                 const ProgressFunc& progress, const std::string& id, const fs::path& folder) {
  const std::string stageName = "artifact." + release.Kind;
  const fs::path stageFile = folder / stageName;
  PackageSink sink(stageFile, release, progress);
  httpsclient::Request request{httpsclient::Method::kGet, release.URL, 0, &sink};
  auto response = client.Do(ctx, request);
  if (!response) return response.error();
  // The sink's own findings are read before the body error, because a refusal in Begin returns
  // only the general stop_ error and keeps the actual reason in the sink's fields.
  if (sink.status() != 200 || response->status != 200) {
    return errors::Errorf("appupdate: download returned HTTP status %d", response->status);
  }
  if (sink.sizeDisagrees()) return errors::New("appupdate: download size disagrees with signed release");
  if (sink.createFailure()) return *sink.createFailure();
  if (!sink.fileCreated()) return errors::New("appupdate: download ended before its body");

  std::optional<errors::Error> copyFailure;
  // Reaching the limit is not treated as a transfer failure: the file then holds one byte too
  // many, and the size comparison below gives the clearer error.
  if (response->body_error && !sink.reachedLimit(*response->body_error)) copyFailure = *response->body_error;
  // The record claims a verified package: its bytes reach the disk first.
  std::optional<errors::Error> closeFailure;
  if (!copyFailure) {
    if (auto synced = platform::Sync(sink.fd().get(), stageFile.string()); !synced) closeFailure = synced.error();
  }
  // Close stands first in the condition so that it runs after a failed copy or sync as well; an
  // earlier sync error is kept over a close error.
  if (int err = sink.fd().Close(); err != 0 && !closeFailure) {
    closeFailure = platform::MakeSysError("close", stageFile.string(), err);
  }
  if (copyFailure) return *copyFailure;
  if (closeFailure) return *closeFailure;
  // A cancellation that came after the last byte still stops here, before a record exists.
  if (auto live = ctx.Err(); !live) return live.error();

  if (sink.written() != release.Size || static_cast<std::uint64_t>(sink.written()) > maximumUpdateBytes) {
    return errors::New("appupdate: downloaded size disagrees with signed release");
  }
  const crypto::Digest digest = sink.digest();
  // Both sides are text with the "sha256:" prefix, and the hash is of the bytes as they were
  // written to the file.
  if (crypto::DigestText(digest) != release.Digest) {
    return errors::Errorf("%w: digest verification failed", ErrArtifactUntrusted);
  }
  auto signature = crypto::DecodeHex(release.Signature);
  // The digest match shows only that these are the bytes the release names; the signature ties
  // that digest to the signer's key. The length is tested before the decoded bytes reach the
  // verifier.
  if (!signature || signature->size() != 64 ||
      !crypto::VerifyEd25519(release.Signer, crypto::DigestBytes(digest), *signature)) {
    return errors::Errorf("%w: signature verification failed", ErrArtifactUntrusted);
  }

  Transaction record;
  record.schemaVersion = transactionSchemaVersion;
  record.id = id;
  record.installedVersion = installedVersion;
  record.targetVersion = release.Version;
  record.generation = release.Generation;
  record.artifactDigest = release.Digest;
  record.artifactSignature = release.Signature;
  record.artifactKind = release.Kind;
  record.stageFile = stageName;
  record.state = stateVerified;
  // Written last on purpose: a folder without a record counts as unfilled, so a download killed
  // before this point can be swept away later.
  TRY(writeTransactionRecord(folder, record));
  // The record on disk keeps the bare file name, while the caller gets the path inside the folder;
  // setting this before the write would store the path.
  record.stageFile = stageFile.string();
  return record;
}

}  // namespace

errors::Result<Transaction> Downloader::Download(const context::Context& ctx, const std::string& installedVersion,
                                                 const ResolvedRelease& release, const ProgressFunc& progress) const {
  // The test for a size below 1 comes before the cast, so a negative size cannot turn into a large
  // unsigned one.
  if (installedVersion.empty() || release.Version.empty() || release.Size < 1 ||
      static_cast<std::uint64_t>(release.Size) > maximumUpdateBytes || !plainKind(release.Kind)) {
    return errInvalidRequest;
  }
  if (!validDigest(release.Digest) || !isLowerHex(release.Signature, 64) || release.Signer.size() != 32) {
    return errInvalidAuthentication;
  }
  // Has to come before the lease, since beginFill opens its lock file in this folder and refuses a
  // folder that is not private.
  TRY(makePrivateDirectory(transactions_));
  // Held until the folder is complete or gone, so that no sweep takes it.
  FillLease lease = TRY(beginFill(transactions_));
  const std::string id = TRY(transactionID());
  const fs::path folder = transactions_ / id;
  // Returns without removing anything: the cleanup below is only for a folder this call made
  // itself.
  if (auto created = createPrivateDirectory(folder); !created) {
    return errors::Errorf("appupdate: create transaction: %w", created.error());
  }
  auto record = fill(client_, ctx, installedVersion, release, progress, id, folder);
  if (!record) {
    // A failed removal is ignored so that the caller sees why the download failed. The lease is
    // still held here and ends with the return.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return record;
  }
  // Kept until the hand-over marks the record: a sweep in between would
  // take a package this program is about to hand over.
  std::lock_guard guard(leases_->mu);
  leases_->held.insert_or_assign(id, std::move(lease));
  return record;
}

void Downloader::release(const std::string& id) const {
  // Declared outside the locked block so that the lease is destroyed only after the mutex is free.
  // An identifier without a lease, such as one from an earlier run, is simply passed over.
  FillLease dropped;
  {
    std::lock_guard guard(leases_->mu);
    auto it = leases_->held.find(id);
    if (it == leases_->held.end()) return;
    dropped = std::move(it->second);
    leases_->held.erase(it);
  }
}

errors::Result<void> Downloader::Discard(const std::string& id) const {
  // Keeps the identifier a single folder name of 32 hex digits, so the path given to remove_all
  // below cannot lead out of the transactions folder.
  if (!isLowerHex(id, 16)) return errors::New("appupdate: invalid discarded transaction identity");
  // Given up before the sweep, which removes folders only when it gets the lock exclusively.
  release(id);
  // What killed downloads left goes too; that is no part of the answer.
  (void)sweepAbandoned(transactions_);
  const fs::path folder = transactions_ / id;
  if (auto safe = requirePrivateDirectory(folder); !safe) {
    // A folder already gone counts as discarded. The sweep just above may have taken it itself,
    // being verified, unmarked and no longer leased.
    if (errors::Is(safe.error(), platform::ErrNotExist)) return errors::Ok();
    return safe.error();
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return platform::MakeSysError("remove", folder.string(), ec.value());
  return errors::Ok();
}

errors::Result<void> Downloader::RequestReplacement(const std::string& id) const {
  if (!isLowerHex(id, 16)) return ErrUnsafeUpdateState;
  const fs::path folder = transactions_ / id;
  if (auto safe = requirePrivateDirectory(folder); !safe) {
    return errors::Errorf("%w: replacement directory: %v", ErrUnsafeUpdateState, safe.error());
  }
  // Taken before the mark, so that no other instance ever sees the mark
  // without it while this one hands over.
  if (auto held = holdHandOver(folder); !held) {
    return errors::Errorf("%w: hand-over lock: %v", ErrUnsafeUpdateState, held.error());
  }
  // Read again from disk instead of taken from the caller, so the rewritten record keeps the bare
  // stage file name.
  auto bytes = readPrivateRegularFile(folder / transactionFileName, transactionRecordLimit);
  if (!bytes) return errors::Errorf("%w: replacement record: %v", ErrUnsafeUpdateState, bytes.error());
  Transaction record;
  // The identifier inside must match the folder's name, so a record copied from another
  // transaction is refused, as is one in a state other than verified.
  if (!unmarshalStrict(*bytes, record) || record.id != id || record.state != stateVerified) {
    return ErrUnsafeUpdateState;
  }
  record.replacementRequested = true;
  // On failure here or earlier the lease stays in the table, so the caller can still try again or
  // discard the transaction.
  if (auto written = replaceTransactionRecord(folder, record); !written) {
    return errors::Errorf("%w: persist replacement request: %v", ErrUnsafeUpdateState, written.error());
  }
  // Marked, it belongs to the hand-over and the next start's
  // reconciliation; the sweep leaves it.
  release(id);
  return errors::Ok();
}

httpsclient::Options downloadClientOptions() {
  httpsclient::Options options;
  options.request_timeout = downloadTimeout;
  options.receive_buffer_bytes = kCopyBufferBytes;
  return options;
}

// Leaves the transactions folder untouched; the first Download makes it. The leases sit behind a
// shared pointer, so a Downloader can be returned by value despite their mutex, and its copies
// share one table.
errors::Result<Downloader> NewDownloader(fs::path transactions, std::string extra_ca_pem) {
  httpsclient::Options options = downloadClientOptions();
  options.extra_ca_pem = std::move(extra_ca_pem);
  auto client = TRY(httpsclient::Client::New(std::move(options)));
  return Downloader(std::move(transactions), std::move(client));
}

}  // namespace appupdate
