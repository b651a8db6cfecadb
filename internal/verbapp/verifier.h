// What the runner asks of the verifier of an app's entry point: a proof
// that the file about to run is the app's own, and a pin that holds it
// until the verb's process exists.
#pragma once

#include <filesystem>
#include <memory>

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "seam/errors/errors.h"

namespace verbapp {

// What is verified.
struct Target {
  appdescriptor::Descriptor Descriptor;
  std::filesystem::path EntryPoint;
};

// The proven file, held open.
class Pin {
 public:
  virtual ~Pin() = default;
  // Fails when the pinned file is no longer the verified one.
  virtual errors::Result<void> Recheck() = 0;
  // Lets the file go; any number of times.
  virtual void Release() = 0;
  // The held file's descriptor, which the verb executes (nothing here
  // keeps the path from being pointed at another file); -1 once released.
  virtual int HeldFd() const = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual errors::Result<std::unique_ptr<Pin>> Verify(const context::Context& ctx, const Target& target) = 0;
};

// The verifier New uses when none is given.
std::shared_ptr<Verifier> NewProgramVerifier();

}  // namespace verbapp
