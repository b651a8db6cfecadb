/*
 * Replaces a file's contents by writing a new file beside it and renaming it over the target. A
 * path is first split into a folder, held open for the whole operation, and a single name, so
 * later steps work relative to that descriptor. Creation retries random names until one is free;
 * the file is then accepted, written, flushed, closed and renamed, in that order. Each step goes
 * through one wrapper that picks the caller's function or the real call, and a failing step
 * normally ends in a shared cleanup that turns its error into the result.
 */
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/atomicwrite.h"

namespace platform {

namespace {

// Going through unsigned char keeps bytes from 0x80 up from becoming negative indexes: 0xef gives
// 14 and 15, so "ef".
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

// Reads up to 8 bytes, most significant first, so the name does not depend on the machine's byte
// order: seven zero bytes and 0x2a give "42". Leading zeros are dropped, so the length varies.
std::string Decimal(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return std::to_string(value);
}

errors::Result<std::string> NextName(const AtomicWriteOptions& options) {
  std::string random = TRY(options.random16 ? options.random16() : SystemRandom16());
  std::string digits;
  switch (options.digits) {
    case AtomicWriteOptions::Digits::kHex: digits = LowerHex(random); break;
    case AtomicWriteOptions::Digits::kShortHex: digits = LowerHex(std::string_view(random).substr(0, 8)); break;
    case AtomicWriteOptions::Digits::kDecimal: digits = Decimal(random); break;
  }
  return options.temp_prefix + digits + options.temp_suffix;
}

// The steps with the real calls where the options leave them empty.
struct Steps {
  // Keeps a reference, not a copy: the options must outlive this object.
  explicit Steps(const AtomicWriteOptions& o) : options(o) {}
  const AtomicWriteOptions& options;

  errors::Result<UniqueFd> create(int dirfd, std::string_view name) const {
    if (options.steps.create) return options.steps.create(dirfd, name);
    return CreateExclusiveAt(dirfd, name, options.mode);
  }
  errors::Result<void> accept(int fd) const { return options.steps.accept ? options.steps.accept(fd) : errors::Ok(); }
  errors::Result<void> write(int fd, std::string_view bytes) const {
    return options.steps.write ? options.steps.write(fd, bytes) : WriteAll(fd, bytes);
  }
  errors::Result<void> sync(int fd, std::string_view name) const {
    return options.steps.sync ? options.steps.sync(fd) : Sync(fd, name);
  }
  errors::Result<void> replace(int dirfd, std::string_view from, std::string_view to) const {
    return options.steps.replace ? options.steps.replace(dirfd, from, to) : ReplaceAt(dirfd, from, to);
  }
  errors::Result<void> remove(int dirfd, std::string_view name, int fd) const {
    if (options.steps.remove) return options.steps.remove(dirfd, name, fd);
    std::string n(name);
    if (::unlinkat(dirfd, n.c_str(), 0) != 0) return MakeSysError("remove", n, errno);
    return errors::Ok();
  }

  // The failure of a step, after the temporary file was removed as the
  // options say.
  errors::Error discard(int dirfd, TempFile& temp, errors::Error cause) const {
    // The removal runs while the descriptor is still open, as a custom remove step may need it to
    // identify the file; only then is it closed.
    auto removed = remove(dirfd, temp.name, temp.fd.get());
    temp.fd.Reset();
    if (!removed && options.report_removal_failure) return errors::Join(cause, removed.error());
    return cause;
  }
};

}  // namespace

errors::Result<TempFile> CreateTempAt(int dirfd, const AtomicWriteOptions& options) {
  Steps steps(options);
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    std::string name = TRY(NextName(options));
    auto fd = steps.create(dirfd, name);
    if (!fd) {
      // Only a taken name is worth another try, with fresh random bytes; other create failures,
      // and a failing random source, end the loop at once.
      if (errors::Is(fd.error(), ErrExist)) continue;
      return fd.error();
    }
    TempFile temp{std::move(*fd), std::move(name)};
    // A refused file is removed under either removal policy, since nothing has been flushed yet.
    if (auto accepted = steps.accept(temp.fd.get()); !accepted) return steps.discard(dirfd, temp, accepted.error());
    return temp;
  }
  // Reached when every attempt hit an existing name, and also when attempts is zero or less.
  if (options.no_free_name) return *options.no_free_name;
  return MakeSysError("create unique temporary file", "", EEXIST, Call::kCreateFile);
}

errors::Result<void> WriteFileAtomicAt(int dirfd, std::string_view target_name, std::string_view bytes,
                                       const AtomicWriteOptions& options) {
  Steps steps(options);
  TempFile temp = TRY(CreateTempAt(dirfd, options));
  if (auto written = steps.write(temp.fd.get(), bytes); !written) return steps.discard(dirfd, temp, written.error());
  if (auto synced = steps.sync(temp.fd.get(), temp.name); !synced) {
    return steps.discard(dirfd, temp, synced.error());
  }
  // Consulted only from here on: write and flush failures above remove the file even under
  // kUntilFlushed.
  const bool keep = options.removal == AtomicWriteOptions::Removal::kUntilFlushed;
  // Closed before the rename so that an error reported by close still leaves the target untouched.
  if (int err = temp.fd.Close(); err != 0) {
    errors::Error closed = MakeSysError("close", temp.name, err);
    return keep ? closed : steps.discard(dirfd, temp, closed);
  }
  if (auto replaced = steps.replace(dirfd, temp.name, target_name); !replaced) {
    // The rename itself failing leaves the target as it was; a failing
    // fsync of the folder comes after the rename and leaves the new file.
    if (!keep && ::faccessat(dirfd, temp.name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
      return steps.discard(dirfd, temp, replaced.error());
    }
    return replaced.error();
  }
  return errors::Ok();
}

errors::Result<void> WriteFileAtomic(const std::filesystem::path& target, std::string_view bytes,
                                     const AtomicWriteOptions& options) {
  std::filesystem::path name = target.filename();
  // A path ending in a slash has an empty filename and is refused here, before any folder is
  // opened.
  if (name.empty() || name == "." || name == "..") return MakeSysError("write", target.string(), EISDIR);
  std::filesystem::path parent = target.parent_path();
  // A bare name such as "state.json" has an empty parent, which stands for the current folder.
  UniqueFd folder = TRY(OpenFolderNoFollow(parent.empty() ? std::filesystem::path(".") : parent));
  return WriteFileAtomicAt(folder.get(), name.string(), bytes, options);
}

errors::Result<std::string> SystemRandom16() {
  std::string out(16, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the rest until all 16 are filled.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeSysError("getrandom", "", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace platform
