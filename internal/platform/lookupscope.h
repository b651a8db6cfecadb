// One span of a thread's work that asks the machine the same questions more
// than once (a node-health classification: its account probe and its
// authenticated dial both read the service's start name and look its
// account up) and means one answer each.
//
// While a scope is alive on a thread, the service manager's open_service
// (LinuxServiceManager) and LookupAccount on that thread answer a name
// already asked within it from that first answer, failure included; the
// status of a service is never taken from it, and neither are the reads of
// ReadServiceRecord that a change of a record starts from. A scope ends
// with the work: the next one reads again, so what changed between two is
// seen by the second. Scopes nest; the innermost answers.
//
//   platform::LookupScope lookups;   // for the classification below
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/identity.h"
#include "platform/services.h"

namespace platform {

class LookupScope {
 public:
  LookupScope();
  ~LookupScope();
  LookupScope(const LookupScope&) = delete;
  LookupScope& operator=(const LookupScope&) = delete;

  // The scope alive on this thread; nullptr outside one.
  static LookupScope* Current();

  // ask(name), or what it gave when name was asked before in the scope
  // alive on this thread.
  template <typename T, typename Ask>
  static errors::Result<T> Answer(std::map<std::string, errors::Result<T>, std::less<>> LookupScope::*answers,
                                  std::string_view name, Ask&& ask) {
    LookupScope* scope = Current();
    if (scope == nullptr) return ask(name);
    auto& asked = scope->*answers;
    auto found = asked.find(name);
    if (found == asked.end()) found = asked.emplace(std::string(name), ask(name)).first;
    return found->second;
  }

  std::map<std::string, errors::Result<ServiceRecord>, std::less<>> services;
  std::map<std::string, errors::Result<Account>, std::less<>> accounts;

 private:
  LookupScope* outer_;
};

}  // namespace platform
