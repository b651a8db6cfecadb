/*
 * Creates the log an installer run writes to, and later checks and shortens it. Preparing makes an
 * empty file in the held leaf and returns its path with a finish action, to be run once the
 * installer is done. That action finds the file again by name, checks its kind and its security,
 * and only then rewrites it. It depends on the store's shared state, so it has to run before the
 * store is closed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "appupdate/privatesecurity.h"
#include "platform/filesecurity.h"
#include "platform/files.h"
#include "platform/syserror.h"
#include "statestore/elevated_state_store.h"
#include "statestore/store_state.h"

namespace appupdate {

namespace {

// Moves the last maximumDiagnosticLogBytes of the open log to its start
// and cuts it there, so that the end of the installer's output stays.
errors::Result<void> keepLastMegabyte(int fd, std::int64_t size, const std::string& shown) {
  // The size passed in is above the limit, so from is positive: a log of 1500000 bytes is copied
  // from offset 451424.
  std::string tail(maximumDiagnosticLogBytes, '\0');
  const off_t from = static_cast<off_t>(size) - static_cast<off_t>(maximumDiagnosticLogBytes);
  std::size_t done = 0;
  while (done < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + done, tail.size() - done, from + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::MakeSysError("read", shown, errno);
    // The log ended before the tail was full, so it shrank after its size was taken; nothing has
    // been written yet.
    if (n == 0) return platform::MakeSysError("read", shown, EIO);
    done += static_cast<std::size_t>(n);
  }
  for (done = 0; done < tail.size();) {
    ssize_t n = ::pwrite(fd, tail.data() + done, tail.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::MakeSysError("write", shown, errno);
    done += static_cast<std::size_t>(n);
  }
  // The cut waits for the whole tail to be written, so a failed write leaves the log at its old
  // length.
  if (::ftruncate(fd, static_cast<off_t>(maximumDiagnosticLogBytes)) != 0) {
    return platform::MakeSysError("truncate", shown, errno);
  }
  return platform::Sync(fd, shown);
}

}  // namespace

errors::Result<ElevatedStateStore::DiagnosticLog> ElevatedStateStore::PrepareDiagnosticLog(std::string_view id) {
  if (state_->leaf < 0 || !isLowerHex(id, 16)) return errors::New("appupdate: invalid diagnostic log request");
  const std::string part = TRY(transactionID());
  // attemptOf recognises this form of name; a log named otherwise would never be pruned.
  const std::string name = std::string(id) + "-" + part + ".msi.log";
  platform::UniqueFd created = TRY(createRelativeFile(state_->leaf, name, diagnosticLogSDDL));
  if (int err = created.Close(); err != 0) return platform::MakeSysError("close", name, err);

  const std::filesystem::path path = state_->dir / name;
  // A weak reference, so that a finish action kept for long does not hold the folders open; it
  // follows the state when the store is moved.
  std::weak_ptr<State> weak = state_;
  auto finish = [weak, name, shown = path.string()]() -> errors::Result<void> {
    std::shared_ptr<State> state = weak.lock();
    if (!state || state->leaf < 0) return errors::New("appupdate: diagnostic store is closed");
    // The name itself is opened, a link included, and judged before
    // anything is read or written through it.
    platform::UniqueFd at = TRY(platform::OpenAt(state->leaf, name, O_PATH));
    auto info = TRY(platform::Stat(at.get()));
    if (info.links != 1 || !info.IsRegular()) return errors::New("appupdate: diagnostic log is not a single regular file");
    // Going through the descriptor reaches the very file just checked, where a second open by name
    // could reach one put there since.
    const std::string proc = "/proc/self/fd/" + std::to_string(at.get());
    platform::UniqueFd fd(::open(proc.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return platform::MakeSysError("open", shown, errno);
    auto security = platform::SecurityOf(fd.get());
    if (!security || (security->control & platform::kDACLProtectedControl) == 0) {
      return errors::New("appupdate: diagnostic log is not protected");
    }
    if (!privateSecurityOK(*security, trustedStateOwners())) {
      return errors::New("appupdate: diagnostic log is not administrator-only");
    }
    auto now = TRY(platform::Stat(fd.get()));
    // A log of exactly 1048576 bytes is left alone; one byte more and its first byte goes.
    if (static_cast<std::uint64_t>(now.size) <= maximumDiagnosticLogBytes) return errors::Ok();
    return keepLastMegabyte(fd.get(), now.size, shown);
  };
  return DiagnosticLog{path, std::move(finish)};
}

}  // namespace appupdate
