#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "entrypoint/authenticode.h"
#include "entrypoint/entrypoint.h"
#include "platform/fd.h"
#include "pathclean/pathclean.h"
#include "platform/files.h"
#include "platform/heldfolder.h"

namespace entrypoint {

namespace detail {
// The test seam's way in (testing/pin_seam.cpp): the pin a proven file
// gets, on the regular file at path, resolved and proven by no one.
errors::Result<std::unique_ptr<Pin>> PinUnproven(const std::filesystem::path& path);
}  // namespace detail

namespace {

// What identifies one version of a file: a replaced file has another
// identity, a rewritten one another size or change time.
struct FileStamp {
  platform::FileIdentity id;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp StampOf(const platform::FileInfo& info) { return {info.id, info.size, info.modifiedNs, info.changedNs}; }

struct OpenedFile {
  platform::UniqueFd fd;
  FileStamp stamp;
};

// Opens path without following a link at its last component (a link there
// is no regular file); flags O_RDONLY to read it, O_PATH only to look at
// it. The type is judged on an O_PATH descriptor first, which any kind of
// file passes: a socket cannot be opened for reading at all and a FIFO
// opened so could release a waiting writer, and both are no regular file.
// Only a regular file is then opened again, as the very file judged.
errors::Result<OpenedFile> OpenFileStamp(const std::filesystem::path& path, int flags) {
  auto fd = platform::OpenNoFollow(path, O_PATH);
  if (!fd) {
    if (errors::Is(fd.error(), platform::ErrSymlink)) return ErrNotRegularFile;
    return errors::Errorf("open entry point: %w", fd.error());
  }
  auto info = platform::Stat(fd->get());
  if (!info) return errors::Errorf("read entry point identity: %w", info.error());
  if (!info->IsRegular()) return ErrNotRegularFile;
  if (flags != O_PATH) {
    auto opened = platform::Reopen(fd->get(), flags);
    if (!opened) return errors::Errorf("open entry point: %w", opened.error());
    fd = std::move(opened);
  }
  return OpenedFile{std::move(*fd), StampOf(*info)};
}

class SignatureCache {
 public:
  using Key = std::pair<std::string, std::string>;  // resolved path, publisher
  std::optional<FileStamp> Lookup(const Key& key) {
    std::lock_guard lock(mu_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  void Store(const Key& key, const FileStamp& stamp) {
    std::lock_guard lock(mu_);
    entries_[key] = stamp;
  }

 private:
  std::mutex mu_;
  std::map<Key, FileStamp> entries_;
};

// The resolutions of entry points that passed, each with the walks of its
// Program Files folder and of the folder the entry point is in, held: while
// every step of both stands as it was met, a resolution again would give
// the same path, so a replay (a look at each step) stands in for the walks.
class ResolutionCache {
 public:
  // The resolved entry point, when the walks that gave it still stand.
  std::optional<std::filesystem::path> Lookup(const std::string& key) {
    std::lock_guard lock(mu_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    if (!found->second.root.Holds() || !found->second.folder.Holds()) {
      entries_.erase(found);
      return std::nullopt;
    }
    return found->second.resolved;
  }
  // Keeps resolved when walking both folders gives it again; a last
  // component that is a link is never kept (its target is walked anew).
  void Store(const std::string& key, const std::filesystem::path& programFiles, const Target& target,
             const std::filesystem::path& resolved) {
    const std::filesystem::path& entry = target.EntryPoint;
    const std::string name = entry.filename().string();
    if (name.empty() || name == "." || name == ".." || !entry.is_absolute()) return;
    auto root = platform::HeldTrustedFolder::Resolve(programFiles);
    auto folder = platform::HeldTrustedFolder::Resolve(entry.parent_path());
    if (!root || !folder) return;
    if (pathclean::Clean(target.Descriptor.Windows.EntryPointUnder(root->path()).string()) != resolved.string() ||
        pathclean::Clean((folder->path() / name).string()) != resolved.string()) {
      return;
    }
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(key, Entry{std::move(*root), std::move(*folder), resolved});
  }
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

  static std::string KeyOf(const std::filesystem::path& programFiles, const Target& target) {
    const auto& windows = target.Descriptor.Windows;
    return programFiles.string() + '\0' + target.EntryPoint.string() + '\0' + windows.EntryPoint + '\0' +
           windows.AuthenticodePublisher;
  }

 private:
  struct Entry {
    platform::HeldTrustedFolder root;
    platform::HeldTrustedFolder folder;
    std::filesystem::path resolved;
  };
  std::mutex mu_;  // guards entries_ and the replays of their walks
  std::map<std::string, Entry> entries_;
};

class WindowsPin final : public Pin {
 public:
  WindowsPin(std::filesystem::path path, platform::UniqueFd fd, FileStamp stamp)
      : path_(std::move(path)), fd_(std::move(fd)), stamp_(stamp) {}
  ~WindowsPin() override { Release(); }

  errors::Result<void> Recheck() override {
    std::lock_guard lock(mu_);
    if (!fd_) return ErrNoLongerHeld;
    auto held = platform::Stat(fd_.get());
    if (!held) return errors::Errorf("read entry point identity: %w", held.error());
    auto again = TRY(OpenFileStamp(path_, O_PATH));
    if (StampOf(*held) != stamp_ || again.stamp.id != stamp_.id) return ErrFileChanged;
    return errors::Ok();
  }

  void Release() override {
    std::lock_guard lock(mu_);
    fd_.Reset();
  }

  int HeldFd() const override {
    std::lock_guard lock(mu_);
    return fd_ ? fd_.get() : -1;
  }

 private:
  const std::filesystem::path path_;
  mutable std::mutex mu_;
  platform::UniqueFd fd_;
  const FileStamp stamp_;
};

class WindowsVerifier final : public Verifier {
 public:
  explicit WindowsVerifier(VerifierOptions options) : options_(std::move(options)) {
    if (!options_.programFiles) options_.programFiles = ProgramFilesX64;
    if (!options_.checkSignature) {
      options_.checkSignature = [trust = options_.trust](const context::Context& ctx, const std::filesystem::path& path,
                                                         const std::string& publisher, int heldFd) {
        return CheckAuthenticode(ctx, path, publisher, heldFd, trust);
      };
    }
  }

  errors::Result<std::unique_ptr<Pin>> Verify(const context::Context& ctx, const Target& target) override {
    const std::filesystem::path programFiles = TRY(options_.programFiles());
    const std::string key = ResolutionCache::KeyOf(programFiles, target);
    if (auto replayed = resolutions_.Lookup(key)) {
      if (options_.onResolved) options_.onResolved(*replayed);
      if (auto file = OpenFileStamp(*replayed, O_RDONLY)) {
        return Proven(ctx, target, *replayed, std::move(*file));
      }
      // Whatever is at the name now is judged as by a first resolution.
      resolutions_.Forget(key);
    }
    const std::filesystem::path resolved =
        TRY(ResolveWindowsEntry(programFiles, platform::ResolveTrustedPath, target));
    if (options_.onResolved) options_.onResolved(resolved);
    OpenedFile file = TRY(OpenFileStamp(resolved, O_RDONLY));
    auto pin = TRY(Proven(ctx, target, resolved, std::move(file)));
    resolutions_.Store(key, programFiles, target, resolved);
    return pin;
  }

 private:
  // A pin on file once its signature is proven (or its stamp is cached).
  errors::Result<std::unique_ptr<Pin>> Proven(const context::Context& ctx, const Target& target,
                                              const std::filesystem::path& resolved, OpenedFile file) {
    auto pin = std::make_unique<WindowsPin>(resolved, std::move(file.fd), file.stamp);

    const std::string& publisher = target.Descriptor.Windows.AuthenticodePublisher;
    const SignatureCache::Key key{resolved.string(), publisher};
    if (cache_.Lookup(key) == file.stamp) return pin;
    if (auto checked = options_.checkSignature(ctx, resolved, publisher, pin->HeldFd()); !checked) {
      pin->Release();
      return checked.error();
    }
    cache_.Store(key, file.stamp);
    return pin;
  }

  VerifierOptions options_;
  SignatureCache cache_;
  ResolutionCache resolutions_;
};

}  // namespace

errors::Result<std::unique_ptr<Pin>> detail::PinUnproven(const std::filesystem::path& path) {
  OpenedFile file = TRY(OpenFileStamp(path, O_RDONLY));
  return std::unique_ptr<Pin>(std::make_unique<WindowsPin>(path, std::move(file.fd), file.stamp));
}

std::unique_ptr<Verifier> NewWindowsVerifier(VerifierOptions options) {
  return std::make_unique<WindowsVerifier>(std::move(options));
}

}  // namespace entrypoint
