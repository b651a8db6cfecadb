#include "verbapp/verifier.h"

namespace verbapp {

namespace {

inline const errors::Error ErrNoVerifier = errors::New("no entry-point verifier is built in");

// Until the program's verifier is wired in, nothing is proven, so nothing
// runs.
class RefusingVerifier final : public Verifier {
 public:
  errors::Result<std::unique_ptr<Pin>> Verify(const context::Context&, const Target&) override {
    return ErrNoVerifier;
  }
};

}  // namespace

std::shared_ptr<Verifier> NewProgramVerifier() { return std::make_shared<RefusingVerifier>(); }

}  // namespace verbapp
