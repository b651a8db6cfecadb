// The diagnostic lines of failed verbs and removals.
#include <utility>
#include <vector>

#include "escalate/escalate.h"
#include "verbapp/verberror.h"
#include "verbappservice/provider.h"

namespace verbappservice {

// The exit code is -1 when the chain holds no VerbError. The error's own text is not logged, only
// its kind and code.
void Provider::logVerb(std::string_view verb, std::string_view kind, const errors::Error& err) {
  std::int64_t exitCode = -1;
  if (const auto* failed = errors::As<verbapp::VerbError>(err)) exitCode = failed->ExitCode;
  logf("quorvantide: %s %s failed: %s (exit %d)", desc_.AppID, verb, kind, exitCode);
}

// Logs a class in place of the error's text. An error holding both ErrAppPurgeProtected and
// context::Canceled is logged as "purge-protected", and one with no listed sentinel as "failed".
void Provider::logRemoval(std::string_view kind, const errors::Error& err) {
  // The first sentinel the chain holds names the class.
  static const std::vector<std::pair<errors::Error, std::string_view>> classes = {
      {escalate::ErrAppPurgeProtected, "purge-protected"},
      {context::Canceled, "context-canceled"},
      {context::DeadlineExceeded, "timed-out"},
  };
  std::string_view cls = "failed";
  for (const auto& [sentinel, name] : classes) {
    if (errors::Is(err, sentinel)) {
      cls = name;
      break;
    }
  }
  logf("quorvantide: %s package removal failed: %s (%s)", desc_.AppID, kind, cls);
}

}  // namespace verbappservice
