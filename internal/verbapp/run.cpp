// Running one verb and the launch.
#include <cstdint>

#include "platform/process.h"
#include "verbapp/runner.h"

namespace verbapp {

namespace {

// Releases the pin on every way out.
struct PinGuard {
  // Borrowed: the owning unique_ptr is declared before the guard and so outlives it.
  Pin* pin;
  ~PinGuard() {
    if (pin != nullptr) pin->Release();
  }
};

// Maps a nonzero exit code to an outcome. The verb matters for one code only: ExitBusy means busy
// from "update" and "uninstall", but a plain failure from "version" or "status".
Outcome OutcomeOfExit(std::uint32_t code, std::string_view verb) {
  switch (code) {
    case contract::ExitContractMismatch:
      return Outcome::kContractMismatch;
    case contract::ExitNotInstalled:
      return Outcome::kNotInstalled;
    case contract::ExitBusy:
      return verb == "update" || verb == "uninstall" ? Outcome::kBusy : Outcome::kFailed;
    default:
      return Outcome::kFailed;
  }
}

}  // namespace

// Callers pass -1 as exitCode when the run itself failed, 0 when the verb exited cleanly but its
// answer was refused, and otherwise the app's own code, which then needs no cause.
errors::Error Runner::verbError(const std::string& verb, Outcome outcome, std::int64_t exitCode,
                                std::optional<errors::Error> cause) const {
  return VerbError{.AppID = descriptor_.AppID, .Verb = verb, .Outcome = outcome, .ExitCode = exitCode, .Err = cause}
      .AsError();
}

// A refusal here is a plain error wrapping ErrEntryPointUntrusted, not a VerbError, because no
// verb has run yet.
errors::Result<std::unique_ptr<Pin>> Runner::verify(const context::Context& ctx) const {
  auto pin = verifier_->Verify(ctx, Target{.Descriptor = descriptor_, .EntryPoint = entryPoint_});
  if (!pin) return errors::Errorf("%w: %s: %v", ErrEntryPointUntrusted, descriptor_.AppID, pin.error());
  return pin;
}

// Verifies, rechecks, runs and then sorts the result. The order of the checks after the run
// decides which error the caller sees when several apply. A cap of 0 means that the output is not
// captured at all.
errors::Result<Runner::Output> Runner::run(const context::Context& ctx, const std::string& verb,
                                           const std::vector<std::string>& args, context::Duration limit,
                                           std::size_t cap) const {
  // The limit starts once the (possibly slow) signature check is done.
  auto pin = TRY(verify(ctx));
  // Covers the returns before the process starts. After a start, onStarted has already released
  // the pin, so Release must tolerate a second call.
  PinGuard held{pin.get()};
  auto [verbCtx, cancel] = context::WithTimeout(ctx, limit);
  struct CancelGuard {
    std::function<void()> cancel;
    ~CancelGuard() { cancel(); }
  } canceler{cancel};

  std::vector<std::string> argv{verb};
  argv.insert(argv.end(), args.begin(), args.end());
  using Capture = platform::ProcessOptions::Capture;
  platform::ProcessOptions options{
      .outputLimit = cap,
      .wholeTree = true,
      .capture = cap > 0 ? Capture::kStandardOutput : Capture::kNothing,
      .executable = pin->HeldFd(),
      .outputWait = waitDelay,
      // The running image holds the file from here on.
      .onStarted = [&pin] { pin->Release(); },
  };
  // Kept directly before the launch, so that as little time as possible is left for the file to
  // change between proof and use.
  if (auto same = pin->Recheck(); !same) {
    return errors::Errorf("%w: %s changed after verification: %v", ErrEntryPointUntrusted, descriptor_.AppID,
                          same.error());
  }
  auto ran = platform::RunProcess(verbCtx, entryPoint_, argv, options);

  // A tree that was not held to the end cannot be said to have ended at
  // the limit; otherwise the deadline test comes first: an app that ended
  // by itself after the limit passed still timed out.
  if (!ran && errors::Is(ran.error(), platform::ErrTreeNotHeld)) {
    return verbError(verb, Outcome::kFailed, -1, ran.error());
  }
  // verbCtx also ends when the caller's ctx does, so the next step asks ctx itself which of the
  // two it was.
  if (verbCtx.Done()) {
    auto callerEnded = ctx.Err();
    // ctx.Err() holds a value while the caller's context is still live: then only the verb's limit
    // can have passed. Otherwise its error, such as a cancellation, is passed on and is not called
    // a timeout.
    errors::Error cause =
        callerEnded ? errors::Errorf("%w after %s", ErrTimedOut, DurationText(limit)) : callerEnded.error();
    return verbError(verb, Outcome::kFailed, -1, cause);
  }
  if (!ran) return verbError(verb, Outcome::kFailed, -1, ran.error());
  // Tested before the exit code, since a process killed by a signal did not choose one.
  if (ran->signal != 0) {
    return verbError(verb, Outcome::kFailed, -1, errors::Errorf("signal: killed by signal %d", ran->signal));
  }
  if (ran->exitCode != 0) {
    // The unsigned step keeps the reported code from being negative, so it cannot be confused with
    // the -1 of a failed run.
    const auto code = static_cast<std::uint32_t>(ran->exitCode);
    return verbError(verb, OutcomeOfExit(code, verb), code, std::nullopt);
  }
  if (ran->outputLeftOpen) {
    return verbError(verb, Outcome::kFailed, -1,
                     errors::Errorf("the output stayed open %s after the verb exited", DurationText(waitDelay)));
  }
  return Output{.bytes = std::move(ran->output), .overflow = ran->outputTruncated};
}

// Unlike run, the limit here covers the verification, and the process itself gets no limit, output
// cap or tree hold.
errors::Result<void> Runner::Start(const context::Context& ctx) const {
  auto limit = descriptor_.Timeouts.Start > context::Duration::zero() ? descriptor_.Timeouts.Start
                                                                       : appdescriptor::VerbTimeouts.Start;
  auto [startCtx, cancel] = context::WithTimeout(ctx, limit);
  struct CancelGuard {
    std::function<void()> cancel;
    ~CancelGuard() { cancel(); }
  } canceler{cancel};
  auto pin = TRY(verify(startCtx));
  PinGuard held{pin.get()};
  std::vector<std::string> argv = descriptor_.Windows.LaunchArgv;
  // Also keeps argv non-empty, which argv.front() in the error below relies on.
  if (argv.empty()) argv = {"start"};
  platform::ProcessOptions options{
      .executable = pin->HeldFd(),
      .onStarted = [&pin] { pin->Release(); },
      .detached = true,
  };
  if (auto same = pin->Recheck(); !same) {
    return errors::Errorf("%w: %s changed after verification: %v", ErrEntryPointUntrusted, descriptor_.AppID,
                          same.error());
  }
  // Not bound to any context: the app outlives the call and the program.
  auto started = platform::RunProcess(context::Context::Background(), entryPoint_, argv, options);
  if (!started) return verbError(argv.front(), Outcome::kFailed, -1, started.error());
  return errors::Ok();
}

}  // namespace verbapp
