// The failure kinds of the app row, from the errors of the provider's
// collaborators: the verb runner's and the installer's. Errors are
// classified by the sentinels their wrap chains hold, never by text; the
// first rule of a table whose sentinel the chain holds decides, so an error
// that holds two sentinels gets the kind of the earlier rule.
//
//   state.failure = verbappservice::verbFailure(status.error(), producthub::kFailureUnknown);
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seam/errors/errors.h"

namespace verbappservice {

struct FailureRule {
  std::vector<errors::Error> sentinels;  // any of them in the chain
  std::string_view kind;
};

// The empty kind for no error; otherwise the first matching rule's kind,
// else fallback.
std::string classifyFailure(const std::optional<errors::Error>& err, std::span<const FailureRule> table,
                            std::string_view fallback);

// A verb's failure: contract mismatch, not installed, busy, untrusted or
// another app's status, another version; else fallback.
std::string verbFailure(const std::optional<errors::Error>& err, std::string_view fallback);
// An install's failure: canceled approval, a moved release, a release for
// a newer hub, a catalog that failed; else fallback.
std::string installFailure(const std::optional<errors::Error>& err, std::string_view fallback);

}  // namespace verbappservice
