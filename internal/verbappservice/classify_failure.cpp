/*
 * Maps an error to a failure kind: table order decides between several matching rules, no match
 * gives the fallback, no error an empty kind.
 */
#include "verbappservice/failures.h"

namespace verbappservice {

std::string classifyFailure(const std::optional<errors::Error>& err, std::span<const FailureRule> table,
                            std::string_view fallback) {
  if (!err) return "";
  for (const auto& rule : table) {
    for (const auto& sentinel : rule.sentinels) {
      if (errors::Is(*err, sentinel)) return std::string(rule.kind);
    }
  }
  return std::string(fallback);
}

}  // namespace verbappservice
