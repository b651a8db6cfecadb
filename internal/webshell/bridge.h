// The page's bridge as the window and the test host answer it: a POST of
// the call text to kBridgePath (navigation.h) goes to the one dispatcher
// (bindings/dispatcher.h); the reply goes back as JSON, never cached.
#pragma once

#include "bindings/dispatcher.h"
#include "webshell/http.h"

namespace webshell {

inline const errors::Error ErrBridgeMethod = errors::New("webshell: bound calls are POST requests");
inline const errors::Error ErrForeignCaller =
    errors::New("webshell: bound calls are answered for the window's own page only");

// The reply as a response: its status, "application/json", "no-store".
Response FromReply(const bindings::Reply& reply);

// A refusal of the host before the dispatcher, with its own status (403
// for a foreign caller, 405 for another method), in the dispatcher's form.
Response Refuse(int status, const errors::Error& err);

}  // namespace webshell
