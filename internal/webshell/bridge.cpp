/*
 * Both kinds of answer go through one conversion, so a refusal made before the dispatcher carries
 * the same JSON and no-store headers as a reply.
 */
#include "webshell/bridge.h"

namespace webshell {

Response FromReply(const bindings::Reply& reply) {
  return Response{reply.status,
                  {{"Content-Type", "application/json"},
                   {"Cache-Control", "no-store"},
                   {"X-Content-Type-Options", "nosniff"}},
                  reply.body};
}

Response Refuse(int status, const errors::Error& err) {
  bindings::Reply reply = bindings::Refusal(err);
  reply.status = status;
  return FromReply(reply);
}

}  // namespace webshell
