/*
 * Turns one JSON call into a status and a JSON body. CallOn parses the envelope, looks the method
 * up by its identifier, checks the argument count and invokes it under a context of its own; a
 * failure on the way becomes a Refusal, whose status follows from the error it wraps. Call does
 * this on the caller's thread, while Dispatch uses a detached thread and hands the reply to a
 * callback. Both read the same constant State.
 */
#include "bindings/dispatcher.h"

#include "seam/strictjson/strictjson.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace bindings {

// Held through a shared pointer that Dispatch copies into its task, so a running call keeps the
// registry, context and options alive after the Dispatcher is gone.
struct Dispatcher::State {
  std::shared_ptr<const Registry> registry;
  context::Context app;
  Options options;
};

namespace {

using nlohmann::json;
namespace strictjson = seam::strictjson;

template <class J>
std::string Dump(const J& value) {
  // A stray invalid UTF-8 byte in a record must not fail the whole answer.
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Matches wrapped errors too, so added detail does not change the status. What is not listed here,
// ErrMethodFailed included, gives 500.
int StatusOf(const errors::Error& err) {
  if (errors::Is(err, ErrCallTooLarge)) return 413;
  if (errors::Is(err, ErrUnknownMethod)) return 404;
  if (errors::Is(err, ErrNotJSON) || errors::Is(err, ErrMalformedCall) ||
      errors::Is(err, ErrWrongArguments)) {
    return 400;
  }
  if (errors::Is(err, ErrNoTask)) return 503;
  return 500;
}

// Parses the call envelope; gives the identifier and the argument list.
// Read strictly: a repeated key (two "id" members) is refused rather than
// letting the last one win.
errors::Result<std::pair<std::uint32_t, json>> ParseCall(std::string_view body, std::size_t limit) {
  // Checked before parsing, so an oversized body costs no parse.
  if (body.size() > limit) {
    return errors::Errorf("%w: %d bytes, at most %d", ErrCallTooLarge, body.size(), limit);
  }
  strictjson::Policy policy;
  policy.duplicates = strictjson::Duplicates::kRefuse;
  policy.max_depth = kMaxCallDepth;
  auto read = strictjson::Read(body, policy);
  if (!read) {
    const errors::Error& err = read.error();
    if (errors::Is(err, strictjson::ErrDepth)) {
      return errors::Errorf("%w: nested deeper than %d", ErrMalformedCall, kMaxCallDepth);
    }
    // The reader's error goes in as text with %v; only this package's error is wrapped, and that
    // is the one StatusOf looks for.
    if (errors::Is(err, strictjson::ErrDuplicateKey)) return errors::Errorf("%w: %v", ErrMalformedCall, err);
    return errors::Errorf("%w: %v", ErrNotJSON, err);
  }
  json call = std::move(read->value);
  if (!call.is_object()) return errors::Errorf("%w: not an object", ErrMalformedCall);
  auto id = call.find("id");
  // The range is checked at 64 bits, before the narrowing below: 4294967296 is refused instead of
  // turning into method 0.
  if (id == call.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xffffffffu) {
    return errors::Errorf("%w: \"id\" is not a method identifier", ErrMalformedCall);
  }
  // A call without "args" counts as an empty list, which suits a method that takes none.
  json args = json::array();
  if (auto found = call.find("args"); found != call.end()) {
    if (!found->is_array()) return errors::Errorf("%w: \"args\" is not a list", ErrMalformedCall);
    args = std::move(*found);
  }
  return std::pair{static_cast<std::uint32_t>(id->get<std::uint64_t>()), std::move(args)};
}

// Reports the outcome to the observer, then passes the reply through unchanged. The method text is
// empty when no method was found.
Reply Answer(const Dispatcher::Options& options, std::uint32_t id, const Method* method,
             Reply reply) {
  if (options.on_answer) {
    try {
      options.on_answer(CallReport{id, method ? method->text : std::string(), reply.status});
    } catch (...) {
      // An observer never decides an answer.
    }
  }
  return reply;
}

Reply CallOn(const Dispatcher::State& state, std::string_view body) {
  auto parsed = ParseCall(body, state.options.max_body_bytes);
  // The identifier could not be read, so the report carries 0.
  if (!parsed) return Answer(state.options, 0, nullptr, Refusal(parsed.error()));
  auto& [id, args] = *parsed;
  const Method* method = state.registry->Find(id);
  if (!method) {
    return Answer(state.options, id, nullptr,
                  Refusal(errors::Errorf("%w %d", ErrUnknownMethod, id)));
  }
  // Checked before invoke, so a method is run only with as many arguments as it declares.
  if (args.size() != method->arity) {
    return Answer(state.options, id, method,
                  Refusal(errors::Errorf("%w: %s takes %d arguments, got %d", ErrWrongArguments,
                                         method->text, method->arity, args.size())));
  }
  // Derived from the application's context, so ending that ends the call as well. Exceptions are
  // caught before cancel() below, so it is reached on failure too, and work still tied to this
  // context is told to stop.
  auto [ctx, cancel] = context::WithCancel(state.app);
  errors::Result<nlohmann::ordered_json> result = errors::Errorf("%w: %s did not answer", ErrMethodFailed, method->text);
  try {
    result = method->invoke(ctx, args);
  } catch (const std::exception& e) {
    result = errors::Errorf("%w: %s: %s", ErrMethodFailed, method->text, e.what());
  } catch (...) {
    result = errors::Errorf("%w: %s", ErrMethodFailed, method->text);
  }
  cancel();
  if (!result) return Answer(state.options, id, method, Refusal(result.error()));
  try {
    // The ordered type keeps the fields in the order the method wrote them.
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["result"] = std::move(*result);
    return Answer(state.options, id, method, Reply{200, Dump(answer)});
  } catch (const std::exception& e) {
    return Answer(state.options, id, method,
                  Refusal(errors::Errorf("%w: %s: encode: %s", ErrMethodFailed, method->text,
                                         e.what())));
  }
}

}  // namespace

Reply Refusal(const errors::Error& err) {
  json body = json::object();
  body["error"] = err.Message();
  return Reply{StatusOf(err), Dump(body)};
}

Dispatcher::Dispatcher(std::shared_ptr<const Registry> registry, context::Context app)
    : Dispatcher(std::move(registry), std::move(app), Options{}) {}

Dispatcher::Dispatcher(std::shared_ptr<const Registry> registry, context::Context app,
                       Options options)
    : state_(std::make_shared<const State>(
          State{std::move(registry), std::move(app), std::move(options)})) {}

Reply Dispatcher::Call(std::string_view body) const {
  try {
    return CallOn(*state_, body);
  } catch (const std::exception& e) {
    // Allocation failures and the like; the page still gets an answer.
    return Refusal(errors::Errorf("%w: %s", ErrMethodFailed, e.what()));
  }
}

void Dispatcher::Dispatch(std::string body, std::function<void(Reply)> done) const {
  // done is copied, not moved, because the handler below still needs it when no thread can be
  // started.
  auto task = [state = state_, body = std::move(body), done]() mutable {
    Reply reply;
    try {
      reply = CallOn(*state, body);
    } catch (const std::exception& e) {
      reply = Refusal(errors::Errorf("%w: %s", ErrMethodFailed, e.what()));
    }
    done(std::move(reply));
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    // Here done runs on the caller's thread, before Dispatch returns, with status 503.
    done(Refusal(errors::Errorf("%w: %s", ErrNoTask, e.what())));
  }
}

}  // namespace bindings
