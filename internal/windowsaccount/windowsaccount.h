// Account names of a service configuration, made fit for the account
// lookup.
//
// A service may be configured to run as ".\name", the local account of that
// name; the account lookup wants the computer's name in place of the full
// stop. Every other form (a domain name, a well-known name, a user principal
// name) passes unchanged. Nothing here looks an account up.
//
//   auto name = TRY(windowsaccount::LookupNameWithComputer(".\\alice", platform::ComputerName));
//   // "PC-7\alice"
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace windowsaccount {

inline const errors::Error ErrLocalNameEmpty = errors::New("windowsaccount: local account name is empty");

using ComputerNameFunc = std::function<errors::Result<std::string>()>;

// Trims white space; ".\name" becomes "<computer>\name"; ".\DOMAIN\name"
// becomes "DOMAIN\name"; anything else is given as trimmed. Letter case is
// kept.
errors::Result<std::string> LookupNameWithComputer(std::string_view account, const ComputerNameFunc& computer_name);

}  // namespace windowsaccount
