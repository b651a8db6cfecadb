#include "verbapp/verberror.h"

#include <vector>

namespace verbapp {

namespace {

std::optional<errors::Error> SentinelOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kContractMismatch:
      return ErrContractMismatch;
    case Outcome::kNotInstalled:
      return ErrNotInstalled;
    case Outcome::kBusy:
      return ErrBusy;
    case Outcome::kFailed:
      return ErrFailed;
    case Outcome::kOK:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOK:
      return "ok";
    case Outcome::kContractMismatch:
      return "contract-mismatch";
    case Outcome::kNotInstalled:
      return "not-installed";
    case Outcome::kBusy:
      return "busy";
    case Outcome::kFailed:
      break;
  }
  return "failed";
}

std::string VerbError::Message() const {
  std::string text = errors::Sprintf("verbapp: %s %s: %s (exit %d)", AppID, Verb, OutcomeText(Outcome), ExitCode);
  if (Err) text += ": " + Err->Message();
  return text;
}

errors::Error VerbError::AsError() const {
  // The outcome's sentinel rides along as a second cause so that Is finds
  // it; it is the only verb sentinel on the error, since causes never hold
  // one of the four.
  std::vector<errors::Error> causes;
  if (Err) causes.push_back(*Err);
  if (auto sentinel = SentinelOf(Outcome)) causes.push_back(*sentinel);
  return errors::Typed(*this, Message(), std::move(causes));
}

}  // namespace verbapp
