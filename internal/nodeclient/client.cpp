/*
 * Reads the node's control API over a local socket, one GET per read, and returns decoded records.
 * The public reads choose a path and a decoder and go through get, which wraps attempt in a retry.
 * An attempt dials, writes the request, follows redirects and gives a 200 body to the decoder; its
 * failures leave as one of the client's error classes with the cause as text. New settles the
 * configuration from defaults, environment and options, and the const reads only look at it.
 */
#include <cstdlib>

#include "backoff/backoff.h"
#include "buildinfo/buildinfo.h"
#include "nodeclient/detail.h"
#include "nodeclient/dial.h"
#include "nodeclient/http.h"
#include "platform/syserror.h"
#include "platform/unixsocket.h"

namespace nodeclient {

namespace {

using namespace std::chrono_literals;

// A fast failure (within 50 ms) is tried once more after 200 ms; anything
// slower fails at once.
const backoff::Config retryConfig{
    .InitialDelay = 200ms, .MaxDelay = 200ms, .Multiplier = 1, .Jitter = 0, .TotalBudget = 250ms};

constexpr int kMaxRedirects = 10;
constexpr std::string_view kHost = "unix";

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The decoder writes through a reference, so out must outlive it; the reads below keep it as a
// local until get has returned.
template <class T>
Client::Decoder into(T& out, errors::Result<T> (*decode)(std::string_view)) {
  return [&out, decode](std::string_view body) -> errors::Result<void> {
    out = TRY(decode(body));
    return errors::Ok();
  };
}

}  // namespace

const std::string& DefaultReadSocketPath() {
  static const std::string path = detail::controlEndpointPath();
  return path;
}

Option WithSocketPath(std::string path) {
  return [path = std::move(path)](Client& c) { c.socketPath_ = path; };
}
Option WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Client& c) { c.timeout_ = timeout; };
}
Option WithDial(DialFunc dial) {
  return [dial = std::move(dial)](Client& c) { c.dial_ = dial; };
}
Option WithHubVersion(std::string version) {
  return [version = std::move(version)](Client& c) { c.hubVersion_ = version; };
}

Client Client::New(const std::vector<Option>& options) {
  Client client;
  client.socketPath_ = DefaultReadSocketPath();
  client.hubVersion_ = std::string(buildinfo::Version);
  // An empty variable counts as unset. The options run afterwards in the order given, so an option
  // beats the environment, and the later of two that set the same field wins.
  if (const char* path = std::getenv(std::string(kSocketPathVariable).c_str()); path != nullptr && *path != '\0') {
    client.socketPath_ = path;
  }
  for (const auto& option : options) option(client);
  return client;
}

errors::Result<void> Client::attempt(const context::Context& ctx, const std::string& path,
                                     const Decoder& decode) const {
  // One limit for the whole exchange: dial, every redirect and the body.
  auto [exchange, cancel] = context::WithTimeout(ctx, timeout_);
  struct CancelAtEnd {
    std::function<void()> cancel;
    ~CancelAtEnd() { cancel(); }
  } at_end{cancel};

  detail::Target target{std::string(kHost), path};
  for (int redirects = 0;; ++redirects) {
    // Each hop dials again, to the same socketPath_ whatever host the redirect named; that host
    // only reaches the request text.
    auto conn = dial_ ? dial_(exchange, socketPath_) : detail::authenticatedDial(exchange, socketPath_);
    if (!conn) return detail::classifyDialErr(conn.error());
    const int fd = conn->get();

    // A failed write is kept, not returned at once: the peer may have answered and closed before
    // taking the whole request, and that answer is still read below.
    auto written = platform::WriteAllTo(exchange, fd, http::GetRequest(target.path, target.host));
    http::ResponseReader reader(
        [&](char* buffer, std::size_t n) { return platform::ReadSome(exchange, fd, buffer, n); });
    auto head = reader.ReadHead();
    if (!head) {
      // A peer that answered nothing: the write's failure tells more when
      // there was one; otherwise the connection broke before the answer.
      if (!written) return detail::classifyDialErr(written.error());
      // The break goes into the chain as a pipe error so that classifyDialErr gives
      // ErrConnRefused; ErrNoResponse alone would fall through to ErrBadResponse.
      if (errors::Is(head.error(), http::ErrNoResponse)) {
        return detail::classifyDialErr(errors::Errorf(
            "%v: %w", head.error(), platform::MakeSysError("read", socketPath_, EPIPE, platform::Call::kPipeIO)));
      }
      return detail::classifyDialErr(head.error());
    }

    if (isRedirect(head->status)) {
      if (auto location = head->Field("Location"); location && !location->empty()) {
        // The count is 10 when the eleventh answer arrives, so one attempt sends at most eleven
        // requests.
        if (redirects == kMaxRedirects) {
          return errors::Errorf("%w: stopped after %d redirects", ErrBadResponse, kMaxRedirects);
        }
        auto next = detail::resolveRedirect(target, *location);
        if (!next) return errors::Errorf("%w: redirect: %v", ErrBadResponse, next.error());
        target = std::move(*next);
        continue;
      }
    }

    // A redirect without a usable Location ends here too and is reported by its status.
    if (head->status != 200) {
      // What arrived of the text before a fault or the time limit is kept.
      auto text = reader.ReadBody(*head, maxRefusalBodyBytes, http::Overflow::kTruncate);
      return errors::Errorf("%w: status %d: %s", ErrBadResponse, head->status,
                            detail::refusalText(text ? *text : std::string()));
    }
    auto body = reader.ReadBody(*head, maxStatusBodyBytes, http::Overflow::kRefuse);
    // Once the header is in, a time-out also counts as ErrBadResponse: %v keeps the cause as text
    // but not in the error chain.
    if (!body) return errors::Errorf("%w: decode: %v", ErrBadResponse, body.error());
    if (auto decoded = decode(*body); !decoded) {
      return errors::Errorf("%w: decode: %v", ErrBadResponse, decoded.error());
    }
    return errors::Ok();
  }
}

errors::Result<void> Client::get(const context::Context& ctx, const std::string& path, const Decoder& decode) const {
  // Each attempt gets a full timeout_ of its own, and the decoder may run once per attempt.
  return backoff::Retry(ctx, [&] { return attempt(ctx, path, decode); }, retryConfig);
}

errors::Result<StatusResponse> Client::Status(const context::Context& ctx) const {
  StatusResponse status;
  TRY(get(ctx, "/v1/status", into(status, &detail::decodeStatus)));
  // Checked outside get, so an incompatible node is not asked again. The other reads make no such
  // check.
  TRY(detail::checkCompat(status, hubVersion_));
  return status;
}

errors::Result<RunsSummaryResponse> Client::RunsSummary(const context::Context& ctx, int limit) const {
  RunsSummaryResponse summary;
  TRY(get(ctx, detail::runsSummaryPath(limit), into(summary, &detail::decodeRunsSummary)));
  return summary;
}

errors::Result<FactsResponse> Client::Facts(const context::Context& ctx) const {
  FactsResponse facts;
  TRY(get(ctx, "/v1/facts", into(facts, &detail::decodeFacts)));
  return facts;
}

errors::Result<UpdateStatusResponse> Client::UpdateStatus(const context::Context& ctx) const {
  UpdateStatusResponse update;
  TRY(get(ctx, "/v1/update/status", into(update, &detail::decodeUpdateStatus)));
  return update;
}

}  // namespace nodeclient
