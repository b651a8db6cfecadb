// The typed failure of a desktop app's verb.
//
// A VerbError carries the outcome and the app's exit code. It matches the
// sentinel of its outcome (ErrBusy for a busy app) and, through its cause,
// whatever the cause wraps (ErrTimedOut, a context's end); errors::As
// recovers the record.
//
//   if (errors::Is(err, verbapp::ErrBusy)) ...
//   if (auto* verb = errors::As<verbapp::VerbError>(err)) log(verb->ExitCode);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace verbapp {

inline const errors::Error ErrContractMismatch =
    errors::New("verbapp: the app and Quorvantide use incompatible contract versions");
inline const errors::Error ErrNotInstalled = errors::New("verbapp: the app is not installed correctly");
inline const errors::Error ErrBusy = errors::New("verbapp: the app is busy");
inline const errors::Error ErrFailed = errors::New("verbapp: the app verb failed");
inline const errors::Error ErrTimedOut = errors::New("verbapp: the app verb timed out");
inline const errors::Error ErrInvalidStatus = errors::New("verbapp: the app status output is not valid");
// Wrapped with ErrInvalidStatus: the status ran past its byte cap.
inline const errors::Error ErrOutputTooLong = errors::New("output is too long");
inline const errors::Error ErrAppMismatch = errors::New("verbapp: the app status names a different app");
inline const errors::Error ErrVersionMismatch =
    errors::New("verbapp: the app version is not the expected release version");
inline const errors::Error ErrUnsupported = errors::New("verbapp: the operation is not supported for this app");
inline const errors::Error ErrEntryPointUntrusted = errors::New("verbapp: the app entry point failed verification");

enum class Outcome { kOK, kContractMismatch, kNotInstalled, kBusy, kFailed };

// "ok", "contract-mismatch", "not-installed", "busy", "failed"; any other
// value is "failed".
std::string_view OutcomeText(Outcome outcome);

struct VerbError {
  std::string AppID;
  // The verb, or for the launch its first argument.
  std::string Verb;
  verbapp::Outcome Outcome = Outcome::kOK;
  // The app's exit code; 0 when it exited 0 but its answer was refused; -1
  // when it did not end by itself.
  std::int64_t ExitCode = -1;
  // None when the outcome comes from the exit code.
  std::optional<errors::Error> Err{};

  // "verbapp: <app> <verb>: <outcome> (exit <code>)", then ": " and the
  // cause's text when there is one.
  std::string Message() const;
  // The error that carries this record.
  errors::Error AsError() const;
};

}  // namespace verbapp
