// The user sentences of app failures: one template per failure kind, in
// which "{App}" stands for the app's display name and "{Holder}" for
// whatever held the change lock. No other component decides which sentence
// a failure kind shows. Pure functions of their arguments; any task may
// call them at any time.
//
//   row.Message = producthub::AppMessage(row.FailureKind, row.DisplayName, row.BusyHolder);
#pragma once

#include <string>
#include <string_view>

namespace producthub {

// The sentence for an app failure kind: empty for no failure; a kind not in
// the table takes the "unknown" template. Without a display name the words
// "the app" stand in for it ("unavailable" then has a sentence of its own);
// without a holder, "operation-busy" has a sentence of its own. Names are
// inserted as they are: a name that holds "{App}" is not expanded again.
std::string AppFailureMessage(std::string_view kind, std::string_view app, std::string_view holder);

// What the app provider asks for a row's Message: the same as
// AppFailureMessage.
std::string AppMessage(std::string_view kind, std::string_view app, std::string_view holder);

}  // namespace producthub
