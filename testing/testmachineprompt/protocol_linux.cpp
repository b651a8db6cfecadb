/*
 * Carries one request over a socket: a length word in the sender's byte order, that many bytes of
 * NUL-ended arguments, and three descriptors passed beside the first bytes. SendRequest builds and
 * writes it. ReceiveRequest reads the length and then the body through ReceiveExactly, and both
 * reads gather descriptors into one vector, so that their number is judged over the whole request.
 * Answers are text lines holding a word and a number, which ParseAnswer turns back into a kind and
 * a value.
 */
#include "testmachineprompt/protocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/syserror.h"

namespace testmachineprompt {

namespace {

using LengthWord = std::uint32_t;

// How often a wait for the request looks whether its context ended.
constexpr int kRequestPollMillis = 20;

// Reads exactly n bytes into at, taking every descriptor that comes with
// them into fds; more descriptors than a request may hold are refused.
errors::Result<void> ReceiveExactly(const context::Context& ctx, int socket, char* at, std::size_t n,
                                    std::vector<platform::UniqueFd>& fds) {
  while (n > 0) {
    // Looked at before each receive, so a context that ends while the peer is silent is noticed
    // after about one poll.
    TRY(ctx.Err());
    iovec part{at, n};
    // Room for one descriptor more than a request holds, so that a fourth
    // is seen (and refused) rather than dropped unseen.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT leaves the waiting to the poll below, which has a limit. MSG_CMSG_CLOEXEC marks
    // descriptors as they arrive, so that a program started meanwhile by another thread does not
    // inherit them.
    const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd ready{socket, POLLIN, 0};
      ::poll(&ready, 1, kRequestPollMillis);
      continue;
    }
    if (got < 0) return errors::Errorf("%w: %w", ErrBadRequest, platform::MakeSysError("recvmsg", "", errno));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // Three descriptors give a cmsg_len of CMSG_LEN(12), so 12 / 4 = 3.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    // Comes after the loop above, so that the descriptors of a refused request have an owner too.
    if ((message.msg_flags & MSG_CTRUNC) != 0 || fds.size() > 3) {
      return errors::Errorf("%w: more than three descriptors", ErrBadRequest);
    }
    // n is still above zero here, so an end of the stream always cuts the request short.
    if (got == 0) return errors::Errorf("%w: the connection ended within the request", ErrBadRequest);
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return errors::Ok();
}

}  // namespace

errors::Result<void> SendRequest(int socket, const std::vector<std::string>& argv, const std::array<int, 3>& streams) {
  // Keeps room for the length word, which is known only once the arguments are in. For {"ls",
  // "-l"} the body is 6 bytes and the whole 10; an empty argument still takes its one NUL.
  std::string bytes(sizeof(LengthWord), '\0');
  for (const auto& arg : argv) {
    bytes += arg;
    bytes += '\0';
  }
  const auto length = static_cast<LengthWord>(bytes.size() - sizeof(LengthWord));
  std::memcpy(bytes.data(), &length, sizeof length);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof streams)] = {};
  iovec whole{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &whole;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof streams);
  std::memcpy(CMSG_DATA(c), streams.data(), sizeof streams);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The descriptors go with the first bytes only.
    ssize_t n = sent == 0 ? ::sendmsg(socket, &message, MSG_NOSIGNAL)
                          : ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // An interrupted first call leaves sent at 0, so the retry carries the descriptors again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::MakeSysError("sendmsg", "", errno);
    sent += static_cast<std::size_t>(n);
  }
  return errors::Ok();
}

errors::Result<Request> ReceiveRequest(const context::Context& ctx, int socket) {
  std::vector<platform::UniqueFd> fds;
  LengthWord length = 0;
  TRY(ReceiveExactly(ctx, socket, reinterpret_cast<char*>(&length), sizeof length, fds));
  // The length comes from the peer, so it is bounded before the body is allocated. An empty argv
  // gives length 0 and is refused here, which also gives body.back() below a byte to read.
  if (length == 0 || length > kMaxRequestBytes) return errors::Errorf("%w: %d bytes", ErrBadRequest, length);
  std::string body(length, '\0');
  TRY(ReceiveExactly(ctx, socket, body.data(), body.size(), fds));
  if (fds.size() != 3) return errors::Errorf("%w: %d descriptors", ErrBadRequest, fds.size());
  // The loop below relies on this: without a last NUL, find would give npos, end + 1 would wrap to
  // 0 and rest would never shrink.
  if (body.back() != '\0') return errors::Errorf("%w: unended argument", ErrBadRequest);
  Request request;
  std::string_view rest(body);
  while (!rest.empty()) {
    if (request.argv.size() == kMaxArguments) return errors::Errorf("%w: too many arguments", ErrBadRequest);
    const auto end = rest.find('\0');
    request.argv.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  for (std::size_t i = 0; i < 3; ++i) request.streams[i] = std::move(fds[i]);
  return request;
}

std::string StartedAnswer(pid_t pid) { return "started " + std::to_string(pid) + "\n"; }

std::string EndedAnswer(int status) { return "ended " + std::to_string(status) + "\n"; }

std::optional<Answer> ParseAnswer(std::string_view line) {
  Answer answer;
  std::string_view number;
  if (line.starts_with("started ")) {
    answer.kind = Answer::Kind::kStarted;
    number = line.substr(8);
  } else if (line.starts_with("ended ")) {
    answer.kind = Answer::Kind::kEnded;
    number = line.substr(6);
  } else {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), answer.value);
  // from_chars stops at the first character that is no digit, so the line must come without its
  // line end: "ended 256" gives 256, while "ended 256\n" and "ended 2x" are refused. It accepts a
  // minus sign, hence the last check.
  if (ec != std::errc{} || end != number.data() + number.size() || answer.value < 0) return std::nullopt;
  return answer;
}

}  // namespace testmachineprompt
