#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "appupdate/privatefiles.h"
#include "appupdate/updateerrors.h"
#include "platform/syserror.h"
#include "seam/crypto/encoding.h"
#include "verifiedload/verified_transaction.h"

namespace appupdate {

namespace fs = std::filesystem;

namespace {

// Every folder down to the copy's is no link and changeable by nobody but
// its owner; the copy's own folder is root's and writable by nobody else
// whatever a sticky bit says, so that no other account can add, remove or
// rename a name in it.
errors::Result<platform::UniqueFd> holdProtectedFolder(const fs::path& folder) {
  auto chain = platform::HoldFolderChain(folder);
  if (!chain) return errors::Errorf("%w: %w", errProtectedFolderUnsafe, chain.error());
  // The chain holds "/" and then each folder below it, in order.
  std::vector<fs::path> shown{"/"};
  for (const fs::path& part : folder.lexically_normal().relative_path()) {
    if (!part.empty()) shown.push_back(shown.back() / part);
  }
  for (std::size_t i = 0; i < chain->size(); ++i) {
    if (auto ok = platform::CheckChainFolder((*chain)[i].get(), i < shown.size() ? shown[i] : folder); !ok) {
      return errors::Errorf("%w: %w", errProtectedFolderUnsafe, ok.error());
    }
  }
  platform::UniqueFd last = std::move(chain->back());
  auto info = TRY(platform::Stat(last.get()));
  if (info.uid != 0 || (info.mode & 022) != 0) {
    return errors::Errorf("%w: %s can be changed by a non-administrator", errProtectedFolderUnsafe, folder.string());
  }
  return last;
}

// Copies at most limit bytes; the count through *copied.
errors::Result<void> copyAtMost(int from, int to, std::uint64_t limit, std::uint64_t* copied, const fs::path& shown) {
  std::string buffer(1 << 20, '\0');
  *copied = 0;
  while (*copied < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - *copied));
    ssize_t n = ::read(from, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::MakeSysError("read", "", errno);
    if (n == 0) break;
    TRY(platform::WriteAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    *copied += static_cast<std::uint64_t>(n);
  }
  (void)shown;
  return errors::Ok();
}

}  // namespace

errors::Result<ProtectedArtifact> CopyVerifiedArtifact(const fs::path& destination, std::string_view key,
                                                       Transaction transaction) {
  const fs::path cleanSource = fs::path(transaction.stageFile).lexically_normal();
  const std::string name = destination.filename().string();
  if (!destination.is_absolute() || destination.string() == cleanSource.string() || key.size() != 32 ||
      name.empty() || name == "." || name == "..") {
    return errors::New("appupdate: invalid protected artifact destination");
  }
  auto source = openPrivateRegularFile(transaction.stageFile, maximumUpdateBytes);
  if (!source) return errors::Errorf("%w: staged artifact is unsafe: %s", ErrArtifactUntrusted, source.error().Message());

  ProtectedArtifact out;
  out.path_ = destination;
  out.folder_ = TRY(holdProtectedFolder(destination.parent_path()));
  // Read-only for everybody from its first moment; this descriptor alone
  // writes it.
  platform::UniqueFd written = TRY(platform::CreateExclusiveAt(out.folder_.get(), name, 0400));
  auto created = platform::Stat(written.get());
  if (!created) {
    ::unlinkat(out.folder_.get(), name.c_str(), 0);
    return created.error();
  }
  out.identity_ = created->id;

  auto proven = [&]() -> errors::Result<void> {
    std::uint64_t copied = 0;
    std::optional<errors::Error> first;
    if (auto c = copyAtMost(source->get(), written.get(), maximumUpdateBytes + 1, &copied, destination); !c) first = c.error();
    if (!first) {
      if (auto s = platform::Sync(written.get(), destination.string()); !s) first = s.error();
    }
    if (int err = written.Close(); err != 0 && !first) first = platform::MakeSysError("close", destination.string(), err);
    if (first) return *first;
    if (copied > maximumUpdateBytes) return errors::Errorf("%w: staged artifact is too large", ErrArtifactUntrusted);
    auto signature = seam::crypto::DecodeHex(transaction.artifactSignature);
    if (!signature || signature->size() != 64) {
      return errors::Errorf("%w: staged artifact signature failed", ErrArtifactUntrusted);
    }
    // Proven from disk through the descriptor that is then kept, so that
    // what was proven is what stays held.
    out.file_ = TRY(platform::OpenAt(out.folder_.get(), name, O_RDONLY));
    auto info = TRY(platform::Stat(out.file_.get()));
    if (!(info.id == out.identity_)) return errProtectedArtifactChanged;
    TRY(privateHandleOK(out.file_.get(), maximumUpdateBytes));
    out.size_ = info.size;
    return verifyOpenArtifact(out.file_.get(), destination, transaction.artifactDigest, *signature, key);
  }();
  if (!proven) {
    written.Reset();
    out.file_.Reset();
    (void)platform::RemoveAtIfSame(out.folder_.get(), name, out.identity_);
    return proven.error();
  }
  return out;
}

errors::Result<void> RemoveStaleProtectedArtifacts(const fs::path& folder,
                                                   const std::function<bool(std::string_view)>& isCopy) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return errors::Ok();
  platform::UniqueFd held = TRY(holdProtectedFolder(folder));
  std::vector<std::string> stale = TRY(platform::ListFolderAt(held.get(), folder.string()));
  std::erase_if(stale, [&](const std::string& name) { return !isCopy(name); });
  std::vector<std::optional<errors::Error>> failures;
  for (const std::string& name : stale) {
    auto info = platform::StatAt(held.get(), name);
    if (!info || !info->IsRegular() || info->uid != 0) continue;
    if (auto removed = platform::RemoveAtIfSame(held.get(), name, info->id); !removed) failures.push_back(removed.error());
  }
  if (auto joined = errors::Join(failures)) return *joined;
  return errors::Ok();
}

errors::Result<void> ProtectedArtifact::Unchanged() const {
  if (!folder_ || !file_) return errProtectedArtifactChanged;
  auto at = platform::StatAt(folder_.get(), path_.filename().string());
  auto held = platform::Stat(file_.get());
  if (!at || !held || !(at->id == identity_) || !(held->id == identity_) || at->links != 1 || !at->IsRegular() ||
      held->size != size_) {
    return errProtectedArtifactChanged;
  }
  return errors::Ok();
}

errors::Result<void> ProtectedArtifact::Remove() {
  if (!folder_) return errors::Ok();
  const std::string name = path_.filename().string();
  auto removed = platform::RemoveAtIfSame(folder_.get(), name, identity_);
  // The installer may have put a new folder in the held one's place and
  // linked what the old one held into it (an installer that swaps the
  // maker's folder as one tree): the copy's link there goes too, in the
  // folder found again through its checks, and only while it is our file.
  std::optional<errors::Result<void>> moved;
  if (auto current = holdProtectedFolder(path_.parent_path())) {
    moved = platform::RemoveAtIfSame(current->get(), name, identity_);
  }
  file_.Reset();
  folder_.Reset();
  auto settled = [](const errors::Result<void>& r) {
    return r || errors::Is(r.error(), platform::ErrNotExist) || errors::Is(r.error(), platform::ErrReplaced);
  };
  if (!removed && !errors::Is(removed.error(), platform::ErrNotExist)) return removed;
  if (moved && !settled(*moved)) return *moved;
  return errors::Ok();
}

}  // namespace appupdate
