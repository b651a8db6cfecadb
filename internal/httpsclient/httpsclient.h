// An HTTPS client on libcurl for fetching signed documents and packages.
//
// It never follows a redirect: a 3xx comes back as a status like any other.
// Each request has a time limit of its own and ends early when the caller's
// context is canceled or its deadline passes (also on an injected clock).
// It sends only what the request needs (no headers of its own beyond Host),
// verifies TLS against the system store plus any extra CA in the options,
// and reads the body through a byte limit: more bytes than the limit end
// the transfer with ErrBodyTooLarge, distinct from a read failure
// (ErrBodyRead). A request may stream its body to a sink in place of
// memory (packages of hundreds of megabytes). It does not retry, cache or
// decompress.
//
//   auto client = TRY(httpsclient::Client::New({}));
//   auto response = TRY(client.Get(ctx, url, 65536));    // transport failure
//   if (response.status != 200) ...                      // any status, 3xx included
//   if (response.body_error) ...                         // over the limit or read failure
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "seam/errors/errors.h"

namespace httpsclient {

// The request cannot be built: a malformed address or an unsupported scheme.
inline const errors::Error ErrBadRequest = errors::New("httpsclient: invalid request");
// The exchange failed before a response arrived: connection, TLS, protocol.
inline const errors::Error ErrTransport = errors::New("httpsclient: request failed");
// The server's certificate is not trusted or does not name the host; also
// wraps ErrTransport.
inline const errors::Error ErrCertificate = errors::New("httpsclient: server certificate not trusted");
// The client's own time limit per request passed; also wraps ErrTransport
// (or ErrBodyRead when it passed while the body was read).
inline const errors::Error ErrTimeout = errors::New("httpsclient: request time limit exceeded");
// More body bytes arrived than the request's limit.
inline const errors::Error ErrBodyTooLarge = errors::New("httpsclient: response body exceeds the limit");
// The body could not be read to its end (connection lost, time limit,
// cancellation: the cause is in the chain, e.g. context::Canceled).
inline const errors::Error ErrBodyRead = errors::New("httpsclient: read response body");

// A request_timeout of this value sets no overall limit: the caller's
// context bounds the transfer (downloads of large packages).
inline constexpr std::chrono::milliseconds kNoRequestTimeout = std::chrono::milliseconds::max();

struct Options {
  // Time limit of one request, from its start to the last body byte.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // Limit of the connection's set-up (TCP and TLS); zero: request_timeout.
  std::chrono::milliseconds connect_timeout{0};
  // Limit from the request's sending to the end of the response headers;
  // zero: none beyond request_timeout.
  std::chrono::milliseconds response_header_timeout{0};
  // TCP keep-alive probe interval; zero: no keep-alive probes.
  std::chrono::seconds tcp_keepalive{0};
  // PEM certificates trusted in addition to the system store (tests).
  std::string extra_ca_pem;
  // A PEM file read once by New() and trusted in addition (tests).
  std::filesystem::path extra_ca_file;
  // Whether "http://" addresses are allowed besides "https://". On by
  // default because addresses come from built-in settings or the
  // environment, and what is fetched is verified by digest and signature.
  bool allow_plain_http = true;
  // The most body bytes handed to a sink in one Write (curl's receive
  // buffer); zero: curl's default of 16 KiB. Larger blocks mean fewer
  // writes of a streamed package.
  std::size_t receive_buffer_bytes = 0;
};

enum class Method { kGet, kHead };

struct Header {
  std::string name;  // as the server wrote it
  std::string value;
};

struct Response;

// Takes a streamed body. Begin sees the status and headers (no body) once
// they are complete; Write sees the body in order. An error of either ends
// the transfer and becomes the response's body_error unchanged.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual errors::Result<void> Begin(const Response& head) = 0;
  virtual errors::Result<void> Write(std::string_view bytes) = 0;
};

struct Request {
  Method method = Method::kGet;
  std::string url;
  // The largest body accepted; one byte more gives ErrBodyTooLarge (so 0
  // accepts only an empty body). With a sink, the sink keeps its own count.
  std::size_t max_body_bytes = 0;
  // When set, the body goes here and Response::body stays empty.
  BodySink* sink = nullptr;
};

struct Response {
  // The address the response came from, as the transfer wrote it.
  std::string url;
  int status = 0;
  std::vector<Header> headers;
  // The bytes received, at most max_body_bytes of them.
  std::string body;
  // Set when the body was not read to its end: ErrBodyTooLarge or
  // ErrBodyRead in the chain.
  std::optional<errors::Error> body_error;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> HeaderValue(std::string_view name) const;
  // Content-Length when it is decimal digits only; anything else counts as
  // none, so a caller never trusts a length it cannot read.
  std::optional<std::int64_t> DeclaredLength() const;
};

namespace detail {
struct Shared;
}

// Immutable after New; one Client may serve any number of concurrent
// requests.
class Client {
 public:
  static errors::Result<Client> New(Options options);

  // A transport failure (or cancellation before the response) is the error;
  // once a status line and headers arrived, the result is a Response.
  // Cancellation and deadlines put context::Canceled or
  // context::DeadlineExceeded in the chain.
  errors::Result<Response> Do(const context::Context& ctx, const Request& request) const;

  errors::Result<Response> Get(const context::Context& ctx, std::string url, std::size_t max_body_bytes) const;
  errors::Result<Response> Head(const context::Context& ctx, std::string url) const;

 private:
  explicit Client(std::shared_ptr<const detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const detail::Shared> shared_;
};

}  // namespace httpsclient
