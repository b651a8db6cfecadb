// Proof that the executable about to run is the app's own, and the pin
// that holds it until its process exists.
//
// Verify resolves the target's entry point (every link on the way replaced
// by its target, repeatedly, by the file layer's trusted-path rule) and
// requires it to be exactly, byte for byte, the descriptor's entry point
// under the resolved Program Files folder: this host's names are
// case-sensitive, so a path differing in letter case names another file.
// A resolution that passed is not walked again while every step of its
// walks still stands as it was met (platform::HeldTrustedFolder): a look
// at each step replays it.
// The last component is opened without following a link and without
// blocking (a FIFO cannot hang it), and must be a regular file. Its
// appended Authenticode signature is proven from that open descriptor and
// its signer's simple name must be the descriptor's publisher; a stamp
// cache keyed by path and publisher skips the proof while the file's
// identity, size, modification and change times stay the same (a failed
// proof stores nothing). Nothing here keeps an open file from being
// written, moved or deleted, so the runner executes the held descriptor
// itself (HeldFd), and Recheck also compares the held file's size and
// times with those it was proven with: the change time cannot be set back.
//
//   auto verifier = entrypoint::NewWindowsVerifier();
//   auto pin = TRY(verifier->Verify(ctx, {descriptor, entry}));
//   TRY(pin->Recheck());  // just before the process is created
//   ... execveat(pin->HeldFd(), "", argv, envp, AT_EMPTY_PATH) ...
//   pin->Release();
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "msipackage/msipackage.h"
#include "seam/errors/errors.h"

namespace entrypoint {

// The failures of a verification, in the order in which they can occur;
// those that wrap a cause are formed as "resolve entry point: %w".
inline const errors::Error ErrProgramFilesUnavailable = errors::New("Program Files location is unavailable");
inline const errors::Error ErrNoSigningIdentity = errors::New("the descriptor has no Windows signing identity");
inline const errors::Error ErrNotAtLocation =
    errors::New("the entry point does not resolve to its Program Files location");
inline const errors::Error ErrNotRegularFile = errors::New("the entry point is not a regular file");
inline const errors::Error ErrSystemDirectoryUnavailable = errors::New("Windows system directory is unavailable");
inline const errors::Error ErrNoLongerHeld = errors::New("the entry point is no longer held");
inline const errors::Error ErrFileChanged = errors::New("the entry point file changed");

// What is verified.
struct Target {
  appdescriptor::Descriptor Descriptor;
  std::filesystem::path EntryPoint;
};

// The proven file, held open.
class Pin {
 public:
  virtual ~Pin() = default;
  // Fails when the held file or the file at its path is no longer the
  // proven one.
  virtual errors::Result<void> Recheck() = 0;
  // Closes the held file; any number of times.
  virtual void Release() = 0;
  // The held file's descriptor (read-only, close-on-exec), for executing
  // it; -1 once released. It stays valid until Release.
  virtual int HeldFd() const = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  // A pin, or the first failure (unwrapped).
  virtual errors::Result<std::unique_ptr<Pin>> Verify(const context::Context& ctx, const Target& target) = 0;
};

// The signature check of one file: its resolved path, the expected
// publisher, and the descriptor it is held open with.
using SignatureCheck = std::function<errors::Result<void>(const context::Context& ctx, const std::filesystem::path& path,
                                                          const std::string& publisher, int heldFd)>;

struct VerifierOptions {
  // The 64-bit Program Files folder; empty: ProgramFilesX64.
  std::function<errors::Result<std::filesystem::path>()> programFiles{};
  // Empty: CheckAuthenticode with trust.
  SignatureCheck checkSignature{};
  msipackage::Trust trust{};
  // Called with the resolved entry point just before it is opened; tests
  // change the file there.
  std::function<void(const std::filesystem::path& resolved)> onResolved{};
};

// A verifier with a new, empty signature cache.
std::unique_ptr<Verifier> NewWindowsVerifier(VerifierOptions options = {});

// The Program Files known folder, or ErrProgramFilesUnavailable when the
// query fails or gives an empty path.
errors::Result<std::filesystem::path> ProgramFilesX64();

// The cleaned resolved entry point of target when it is exactly its
// expected place under programFiles (both resolved with resolveLinks).
errors::Result<std::filesystem::path> ResolveWindowsEntry(
    const std::filesystem::path& programFiles,
    const std::function<errors::Result<std::filesystem::path>(const std::filesystem::path&)>& resolveLinks,
    const Target& target);

}  // namespace entrypoint
