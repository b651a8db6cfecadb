// The HTTP/1.1 of the control interface: one GET request written, one
// response read from a stream of bytes.
//
// The reader takes the status line and header fields (bare LF line ends
// accepted, folded or nameless fields refused, 64 KiB at most), skips
// interim 1xx answers, and frames the body by chunked transfer coding,
// Content-Length or the end of the stream, as RFC 9112 orders them. Any
// fault of the peer's bytes is ErrMalformed; a body longer than the caller's
// limit is ErrBodyTooLarge, or is cut at the limit when the caller asks for
// a prefix only. Failures of the source pass through unchanged. It does not
// decompress, keep a connection alive or follow redirects (the client does).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seam/errors/errors.h"

namespace nodeclient::http {

inline const errors::Error ErrMalformed = errors::New("malformed HTTP response");
inline const errors::Error ErrBodyTooLarge = errors::New("HTTP response body exceeds the limit");
// The stream ended before the first byte of a response.
inline const errors::Error ErrNoResponse = errors::New("connection closed before a response");

inline constexpr std::size_t maxHeaderBytes = 64 << 10;

// Gives up to n bytes into buffer; 0 is the end of the stream.
using Source = std::function<errors::Result<std::size_t>(char* buffer, std::size_t n)>;

// "GET <target> HTTP/1.1", Host, "Connection: close", nothing else.
std::string GetRequest(std::string_view target, std::string_view host);

struct Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values trimmed
  // The first field of that name, compared without regard to case.
  std::optional<std::string> Field(std::string_view name) const;
};

enum class Overflow {
  kRefuse,    // more than the limit is ErrBodyTooLarge
  kTruncate,  // the first limit bytes are the body, the rest is not read
};

class ResponseReader {
 public:
  explicit ResponseReader(Source source) : source_(std::move(source)) {}

  // The status line and fields of the final (non-1xx) response.
  errors::Result<Head> ReadHead();
  // The body of that response, framed as its fields say.
  errors::Result<std::string> ReadBody(const Head& head, std::size_t limit, Overflow overflow);

 private:
  errors::Result<std::string> line(std::size_t& budget);
  errors::Result<bool> fill();  // false at the end of the stream
  errors::Result<std::string> take(std::size_t n, std::size_t limit, Overflow overflow, bool& cut);
  errors::Result<std::string> chunked(std::size_t limit, Overflow overflow);
  errors::Result<std::string> untilEnd(std::size_t limit, Overflow overflow);

  Source source_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool any_byte_ = false;
};

}  // namespace nodeclient::http
