#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "platform/atomicwrite.h"

namespace platform {

namespace {

errors::Result<std::string> SystemRandom16() {
  std::string out(16, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeSysError("getrandom", "", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    out += kDigits[u >> 4];
    out += kDigits[u & 15];
  }
  return out;
}

}  // namespace

errors::Result<TempFile> CreateTempAt(int dirfd, const AtomicWriteOptions& options) {
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    std::string random = TRY(options.random16 ? options.random16() : SystemRandom16());
    std::string name = options.temp_prefix + LowerHex(random) + options.temp_suffix;
    auto fd = CreateExclusiveAt(dirfd, name, options.mode);
    if (fd) return TempFile{std::move(*fd), std::move(name)};
    if (!errors::Is(fd.error(), ErrExist)) return fd.error();
  }
  return MakeSysError("create unique temporary file", "", EEXIST, Call::kCreateFile);
}

errors::Result<void> WriteFileAtomicAt(int dirfd, std::string_view target_name, std::string_view bytes,
                                       const AtomicWriteOptions& options) {
  TempFile temp = TRY(CreateTempAt(dirfd, options));
  auto discard = [&](errors::Error cause) -> errors::Error {
    if (::unlinkat(dirfd, temp.name.c_str(), 0) != 0) {
      return errors::Join(cause, MakeSysError("remove", temp.name, errno));
    }
    return cause;
  };
  if (auto written = WriteAll(temp.fd.get(), bytes); !written) return discard(written.error());
  if (auto synced = Sync(temp.fd.get(), temp.name); !synced) return discard(synced.error());
  if (int err = temp.fd.Close(); err != 0) return discard(MakeSysError("close", temp.name, err));
  if (auto replaced = ReplaceAt(dirfd, temp.name, target_name); !replaced) {
    // The rename itself failing leaves the target as it was; a failing
    // fsync of the folder comes after the rename and leaves the new file.
    if (::faccessat(dirfd, temp.name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
      return discard(replaced.error());
    }
    return replaced.error();
  }
  return errors::Ok();
}

errors::Result<void> WriteFileAtomic(const std::filesystem::path& target, std::string_view bytes,
                                     const AtomicWriteOptions& options) {
  std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return MakeSysError("write", target.string(), EISDIR);
  std::filesystem::path parent = target.parent_path();
  UniqueFd folder = TRY(OpenFolderNoFollow(parent.empty() ? std::filesystem::path(".") : parent));
  return WriteFileAtomicAt(folder.get(), name.string(), bytes, options);
}

}  // namespace platform
