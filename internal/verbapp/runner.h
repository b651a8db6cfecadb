// The verb runner of one installed desktop app (lifecycle kind "verbs-v1").
//
// Before every verb the app's entry point is verified and pinned; the verb
// executes the pinned file itself, only after a last recheck, under the
// one process runner: its process tree (every process it starts, also one
// that leaves its group or session) is killed at the verb's time limit and
// when the verb returns. Its standard input and error are /dev/null; its
// output is capped (the rest is read and dropped, so a chatty app never
// blocks) and may stay open at most two seconds after it exited. The time
// limit starts after verification. The launch is the exception: started
// detached in a session of its own and left running. A Runner holds no
// mutable state; its operations may run on several tasks at once.
//
//   auto runner = TRY(verbapp::New(descriptor, {}));
//   auto status = TRY(runner.Status(ctx));
//   if (errors::Is(err, verbapp::ErrBusy)) ...
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "seam/contract/contract.h"
#include "seam/errors/errors.h"
#include "verbapp/verberror.h"
#include "verbapp/verifier.h"

namespace verbapp {

// Output caps of the verbs that read it; "update" reads none.
inline constexpr std::size_t maxVersionBytes = 4096;
inline constexpr std::size_t maxStatusBytes = 1048576;
inline constexpr std::size_t maxUninstallBytes = 1048576;
// How long a verb's output may stay open after it exited.
inline constexpr context::Duration waitDelay = std::chrono::seconds(2);

// The answer of the verb "status".
struct Status : contract::Status {
  // The contract version both sides speak.
  std::string Negotiated;
  // The declared extras the app reported, as their types accept them.
  std::map<std::string, std::string> Extras;
};

struct Options {
  // Empty: the descriptor's entry point under Program Files.
  std::filesystem::path EntryPoint{};
  // Null: the program's verifier.
  std::shared_ptr<verbapp::Verifier> Verifier{};
};

class Runner {
 public:
  const std::filesystem::path& EntryPoint() const { return entryPoint_; }

  // The app's version text, white space removed from both ends.
  errors::Result<std::string> Version(const context::Context& ctx) const;
  // Fails with ErrVersionMismatch unless the reported version matches
  // expected (VersionMatches); Version's errors pass unchanged.
  errors::Result<void> VerifyVersion(const context::Context& ctx, std::string_view expected) const;
  errors::Result<verbapp::Status> Status(const context::Context& ctx) const;
  // Refuses, starting nothing, a version that is empty, begins with "-" or
  // holds a control character (one that cannot pass whole in an argument
  // among them).
  errors::Result<void> UpdatePreflight(const context::Context& ctx, std::string_view version) const;
  errors::Result<void> Uninstall(const context::Context& ctx, bool purge) const;
  // Launches the app and leaves it running; ctx and the start limit bound
  // only the verification.
  errors::Result<void> Start(const context::Context& ctx) const;

 private:
  friend errors::Result<Runner> New(const appdescriptor::Descriptor& descriptor, Options options);
  struct Output {
    std::string bytes;
    bool overflow = false;
  };
  Runner(appdescriptor::Descriptor descriptor, std::filesystem::path entryPoint,
         std::shared_ptr<verbapp::Verifier> verifier)
      : descriptor_(std::move(descriptor)), entryPoint_(std::move(entryPoint)), verifier_(std::move(verifier)) {}

  errors::Result<std::unique_ptr<Pin>> verify(const context::Context& ctx) const;
  errors::Result<Output> run(const context::Context& ctx, const std::string& verb, const std::vector<std::string>& args,
                             context::Duration limit, std::size_t cap) const;
  errors::Error verbError(const std::string& verb, Outcome outcome, std::int64_t exitCode,
                          std::optional<errors::Error> cause) const;

  appdescriptor::Descriptor descriptor_;
  std::filesystem::path entryPoint_;
  std::shared_ptr<verbapp::Verifier> verifier_;
};

// A runner for a verbs-v1 app (else ErrUnsupported); the errors of the
// entry point's resolution pass unchanged. Touches no file.
errors::Result<Runner> New(const appdescriptor::Descriptor& descriptor, Options options);

// True when reported, with white space removed from both ends and then one
// leading lower-case "v", is not empty and equals expected treated alike.
bool VersionMatches(std::string_view reported, std::string_view expected);

// A duration as "15s", "2m0s", "1h0m0s" or "200ms".
std::string DurationText(context::Duration d);

}  // namespace verbapp
