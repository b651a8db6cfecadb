#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "entrypoint/authenticode.h"
#include "entrypoint/entrypoint.h"
#include "platform/fd.h"
#include "platform/files.h"

namespace entrypoint {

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
// is no regular file) and without blocking; flags O_RDONLY to read it,
// O_PATH only to look at it.
errors::Result<OpenedFile> OpenFileStamp(const std::filesystem::path& path, int flags) {
  auto fd = platform::OpenNoFollow(path, flags);
  if (!fd) {
    if (errors::Is(fd.error(), platform::ErrSymlink)) return ErrNotRegularFile;
    return errors::Errorf("open entry point: %w", fd.error());
  }
  auto info = platform::Stat(fd->get());
  if (!info) return errors::Errorf("read entry point identity: %w", info.error());
  if (!info->IsRegular()) return ErrNotRegularFile;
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
    const std::filesystem::path resolved =
        TRY(ResolveWindowsEntry(programFiles, platform::ResolveTrustedPath, target));
    if (options_.onResolved) options_.onResolved(resolved);
    OpenedFile file = TRY(OpenFileStamp(resolved, O_RDONLY));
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

 private:
  VerifierOptions options_;
  SignatureCache cache_;
};

}  // namespace

std::unique_ptr<Verifier> NewWindowsVerifier(VerifierOptions options) {
  return std::make_unique<WindowsVerifier>(std::move(options));
}

}  // namespace entrypoint
