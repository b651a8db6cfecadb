/*
 * Builds a GET request and reads the answer to it from a byte source, within fixed limits for the
 * head and a caller's limit for the body. ReadHead must run first; ReadBody then uses the head it
 * returned to choose between chunked data, a counted length and reading to the end of the stream.
 * Both consume one buffer that fill tops up from the source, with pos_ marking how far it is used,
 * so body bytes that arrive together with the head are kept for ReadBody.
 */
#include "nodeclient/http.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace nodeclient::http {

namespace {

constexpr std::size_t kReadChunk = 16 << 10;
// Chunk-size lines and trailers of a chunked body have limits of their own,
// so no peer can make a line unbounded.
constexpr std::size_t kChunkLineBytes = 4096;

// The size check comes first because std::equal reads as many characters from b as a has. The
// casts are needed since tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns a view into the argument, so the text must outlive it. Only space and tab go; a stray CR
// stays and is refused by the value check in ReadHead.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

errors::Error Malformed(std::string_view detail) { return errors::Errorf("%w: %s", ErrMalformed, detail); }

errors::Result<int> ParseStatusLine(std::string_view line) {
  // HTTP/1.<digit> SP 3DIGIT [SP reason]
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(line[7])) ||
      line[8] != ' ') {
    return Malformed(errors::Sprintf("status line %q", line));
  }
  std::string_view code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
      code[0] == '0' || (line.size() > 12 && line[12] != ' ')) {
    return Malformed(errors::Sprintf("status line %q", line));
  }
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace

// Target and host are copied unchanged and must hold no line breaks. Connection: close makes the
// end of the stream a usable end for a body without a length.
std::string GetRequest(std::string_view target, std::string_view host) {
  std::string request;
  request.reserve(target.size() + host.size() + 48);
  request.append("GET ").append(target).append(" HTTP/1.1\r\nHost: ").append(host);
  request.append("\r\nConnection: close\r\n\r\n");
  return request;
}

// Returns a copy of the first match; later fields of the same name are not seen here, which is why
// ReadBody walks the list itself.
std::optional<std::string> Head::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

// False means the source has ended; its errors pass through. Erasing and appending move the
// buffer, so no view into it may be held across a call.
errors::Result<bool> ResponseReader::fill() {
  // What was consumed goes before more is read, so the buffer holds at
  // most one partial line or chunk besides one read's worth, however the
  // peer frames its bytes.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[kReadChunk];
  std::size_t n = TRY(source_(chunk, sizeof chunk));
  if (n == 0) return false;
  any_byte_ = true;
  buffer_.append(chunk, n);
  return true;
}

// One line without its CR LF (or bare LF); budget is what the line may still
// use of its section's limit.
errors::Result<std::string> ResponseReader::line(std::size_t& budget) {
  std::size_t scanned = 0;  // bytes after pos_ known to hold no line end
  while (true) {
    auto end = buffer_.find('\n', pos_ + scanned);
    if (end != std::string::npos) {
      std::size_t used = end + 1 - pos_;
      if (used > budget) return Malformed("header section too large");
      // The line end counts too, so many short lines use up the section's limit just as one long
      // line does.
      budget -= used;
      std::string_view text(buffer_.data() + pos_, end - pos_);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      std::string out(text);
      pos_ = end + 1;
      return out;
    }
    if (buffer_.size() - pos_ > budget) return Malformed("header section too large");
    // Kept relative to pos_, so it stays right when fill drops the consumed bytes and resets pos_
    // to 0.
    scanned = buffer_.size() - pos_;
    if (!TRY(fill())) {
      // any_byte_ stays set after the first read, so ErrNoResponse means that the peer closed
      // without sending anything.
      if (!any_byte_) return ErrNoResponse;
      return Malformed("unexpected end of stream in the header section");
    }
  }
}

errors::Result<Head> ResponseReader::ReadHead() {
  while (true) {
    // Each interim head gets a fresh budget and a fresh field list, so nothing of it leaks into
    // the final one.
    std::size_t budget = maxHeaderBytes;
    Head head;
    head.status = TRY(ParseStatusLine(TRY(line(budget))));
    while (true) {
      std::string field = TRY(line(budget));
      if (field.empty()) break;
      if (field.front() == ' ' || field.front() == '\t') return Malformed("folded header field");
      auto colon = field.find(':');
      if (colon == std::string::npos || colon == 0) return Malformed(errors::Sprintf("header field %q", field));
      std::string_view name(field.data(), colon);
      // A space is no token character, so "Name : value" is refused here.
      if (!std::all_of(name.begin(), name.end(), IsTokenChar)) {
        return Malformed(errors::Sprintf("header field name %q", name));
      }
      std::string_view value = Trim(std::string_view(field).substr(colon + 1));
      for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return Malformed(errors::Sprintf("header field value %q", value));
      }
      head.fields.emplace_back(std::string(name), std::string(value));
    }
    // Has to come before the interim rule, which would otherwise skip 101 and wait for another
    // head.
    if (head.status == 101) return Malformed("unexpected protocol switch");
    // An interim answer (100 Continue, 103 Early Hints) precedes the real one.
    if (head.status >= 200) return head;
  }
}

// Reads n bytes, or with kTruncate only the first limit bytes and sets cut. After a cut the rest
// of the data is still unread, so nothing more can be parsed from the stream.
errors::Result<std::string> ResponseReader::take(std::size_t n, std::size_t limit, Overflow overflow, bool& cut) {
  std::string out;
  std::size_t want = n;
  if (n > limit) {
    if (overflow == Overflow::kRefuse) return errors::Errorf("%w (%d bytes announced)", ErrBodyTooLarge, n);
    want = limit;
    cut = true;
  }
  // Reserves at most 1 MiB, so a large announced size does not claim memory before its bytes
  // arrive.
  out.reserve(std::min(want, std::size_t{1} << 20));
  while (out.size() < want) {
    if (pos_ == buffer_.size() && !TRY(fill())) return Malformed("unexpected end of stream in the body");
    std::size_t part = std::min(want - out.size(), buffer_.size() - pos_);
    out.append(buffer_, pos_, part);
    pos_ += part;
  }
  return out;
}

errors::Result<std::string> ResponseReader::chunked(std::size_t limit, Overflow overflow) {
  std::string body;
  while (true) {
    std::size_t budget = kChunkLineBytes;
    std::string size_line = TRY(line(budget));
    std::string_view digits(size_line);
    if (auto ext = digits.find(';'); ext != std::string_view::npos) digits = digits.substr(0, ext);
    digits = Trim(digits);
    // Fifteen hex digits stay below 2^60, so the sum cannot overflow 64 bits. For "1a;x=1" the
    // extension is dropped and the size is 1 * 16 + 10 = 26.
    if (digits.empty() || digits.size() > 15) return Malformed(errors::Sprintf("chunk size %q", size_line));
    std::size_t size = 0;
    for (char c : digits) {
      int v = std::isdigit(static_cast<unsigned char>(c))     ? c - '0'
              : (c >= 'a' && c <= 'f')                        ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                        ? c - 'A' + 10
                                                              : -1;
      if (v < 0) return Malformed(errors::Sprintf("chunk size %q", size_line));
      size = size * 16 + static_cast<std::size_t>(v);
    }
    if (size == 0) {
      // Trailer fields up to the empty line; their content is not used.
      std::size_t trailer_budget = kChunkLineBytes;
      while (!TRY(line(trailer_budget)).empty()) {
      }
      return body;
    }
    bool cut = false;
    // The limit covers the decoded body as a whole. take returns no more than what is left of it,
    // so the subtraction cannot wrap.
    body += TRY(take(size, limit - body.size(), overflow, cut));
    if (cut) return body;
    // Two bytes fit just the CR LF or bare LF that closes a chunk; "x\n" fits as well but is not
    // empty.
    std::size_t end_budget = 2;
    if (!TRY(line(end_budget)).empty()) return Malformed("chunk data longer than its size");
  }
}

errors::Result<std::string> ResponseReader::untilEnd(std::size_t limit, Overflow overflow) {
  std::string body;
  while (true) {
    std::size_t part = buffer_.size() - pos_;
    // A body of exactly limit bytes passes. With a limit of 4096, 4000 bytes held and 200 new
    // ones, truncation adds 96 and returns without waiting for the end.
    if (body.size() + part > limit) {
      if (overflow == Overflow::kRefuse) return errors::Errorf("%w (more than %d bytes)", ErrBodyTooLarge, limit);
      body.append(buffer_, pos_, limit - body.size());
      pos_ = buffer_.size();
      return body;
    }
    body.append(buffer_, pos_, part);
    pos_ = buffer_.size();
    if (!TRY(fill())) return body;
  }
}

errors::Result<std::string> ResponseReader::ReadBody(const Head& head, std::size_t limit, Overflow overflow) {
  // These statuses have no body, whatever their fields announce.
  if (head.status == 204 || head.status == 304) return std::string();
  // Transfer-Encoding decides before Content-Length (RFC 9112 6.3).
  std::optional<std::string> coding;
  std::vector<std::string> lengths;
  for (const auto& [name, value] : head.fields) {
    if (EqualFold(name, "Transfer-Encoding")) {
      if (coding) return Malformed("repeated Transfer-Encoding");
      coding = value;
    } else if (EqualFold(name, "Content-Length")) {
      lengths.push_back(value);
    }
  }
  if (coding) {
    if (!EqualFold(*coding, "chunked")) return Malformed(errors::Sprintf("transfer coding %q", *coding));
    return chunked(limit, overflow);
  }
  if (!lengths.empty()) {
    const std::string& text = lengths.front();
    for (const auto& other : lengths) {
      // Repeats are allowed if their text is identical; "5" and "05" conflict.
      if (other != text) return Malformed("conflicting Content-Length");
    }
    // Eighteen digits always fit 64 bits, so stoull below cannot throw; the digit check also keeps
    // out signs and lists such as "5, 5".
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return Malformed(errors::Sprintf("Content-Length %q", text));
    }
    bool cut = false;
    return take(std::stoull(text), limit, overflow, cut);
  }
  return untilEnd(limit, overflow);
}

}  // namespace nodeclient::http
