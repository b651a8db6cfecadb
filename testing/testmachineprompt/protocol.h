// What the prompt's client and server say to each other on the socket.
//
// The request is one message: a 32-bit length in host order (both ends run
// on one machine), then the program and its arguments, each ended by a NUL,
// with the client's standard input, output and error attached to it
// (SCM_RIGHTS). The answers are lines: "started <pid>" once the program
// runs, "ended <status>" with the status the client exits with; "ended"
// without "started" is a program that never ran (126, 127). Sizes are
// bounded, so a peer cannot make the server hold more than a request.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace testmachineprompt {

inline constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxArguments = 1024;
// "started 4194304" and "ended 255" fit with room to spare.
inline constexpr std::size_t kMaxAnswerBytes = 32;

// The request broke the form (oversize, malformed, not three descriptors,
// or the connection ended within it).
inline const errors::Error ErrBadRequest = errors::New("testmachineprompt: bad request");

// Sends argv with the three descriptors, on a blocking socket.
errors::Result<void> SendRequest(int socket, const std::vector<std::string>& argv, const std::array<int, 3>& streams);

struct Request {
  std::vector<std::string> argv;
  std::array<platform::UniqueFd, 3> streams;
};

// Reads one request from a non-blocking socket until ctx ends. Nothing is
// read past it.
errors::Result<Request> ReceiveRequest(const context::Context& ctx, int socket);

std::string StartedAnswer(pid_t pid);
std::string EndedAnswer(int status);

struct Answer {
  enum class Kind { kStarted, kEnded };
  Kind kind = Kind::kEnded;
  long value = 0;
};
// One answer line without its newline; nullopt when it is none.
std::optional<Answer> ParseAnswer(std::string_view line);

}  // namespace testmachineprompt
