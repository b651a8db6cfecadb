// The one dispatcher of the page's calls, shared by the window and the test
// host. A call is the JSON text {"id": <identifier>, "args": [ ... ]}; the
// answer is a status and a JSON text: {"result": ...} with 200, or
// {"error": "<message>"} with 400 (not JSON, malformed, wrong arguments),
// 404 (unknown identifier), 413 (over the size limit), 500 (the method
// failed) or 503 (no task could be started). Nothing the page sends can
// crash the program: every refusal is an answer, and no exception leaves
// the dispatcher. Each call runs on a task of its own, so calls overlap,
// even two calls of one method; the services guard themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bindings/registry.h"
#include "context/context.h"
#include "seam/errors/errors.h"

namespace bindings {

// The largest call body accepted, in bytes. Calls carry a few identifiers
// and flags; anything near this is not a call of the page.
inline constexpr std::size_t kMaxCallBytes = 1 << 20;
// Nesting beyond this depth is refused as malformed.
inline constexpr int kMaxCallDepth = 64;

inline const errors::Error ErrNotJSON = errors::New("bindings: call is not JSON");
inline const errors::Error ErrMalformedCall = errors::New("bindings: malformed call");
inline const errors::Error ErrUnknownMethod = errors::New("bindings: unknown method");
inline const errors::Error ErrCallTooLarge = errors::New("bindings: call is over the size limit");
inline const errors::Error ErrMethodFailed = errors::New("bindings: method failed");
inline const errors::Error ErrNoTask = errors::New("bindings: no task for the call");

struct Reply {
  int status = 200;
  std::string body;  // JSON text
};

// What the dispatcher tells an observer after each answer.
struct CallReport {
  std::uint32_t id = 0;
  std::string method;  // the method's text, empty when unknown
  int status = 0;
};

// A refusal as the dispatcher answers it (for hosts that refuse a call
// before it reaches the dispatcher, such as an oversized body).
Reply Refusal(const errors::Error& err);

class Dispatcher {
 public:
  struct Options {
    std::size_t max_body_bytes = kMaxCallBytes;
    // Called on the call's task after each answer; must not throw.
    std::function<void(const CallReport&)> on_answer;
  };

  // Calls run under contexts derived from app: canceling app (the window
  // closing) cancels every call in flight.
  Dispatcher(std::shared_ptr<const Registry> registry, context::Context app);
  Dispatcher(std::shared_ptr<const Registry> registry, context::Context app, Options options);

  // Answers one call on the calling thread.
  Reply Call(std::string_view body) const;

  // Answers one call on a task of its own and hands the reply to done on
  // that task. The dispatcher may be destroyed while calls run. When no
  // task can be started, done runs at once on the caller's thread with a
  // 503 refusal.
  void Dispatch(std::string body, std::function<void(Reply)> done) const;

  // Shared with the tasks in flight; defined in dispatcher.cpp.
  struct State;

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace bindings
