/*
 * Feeds canned response bytes to a ResponseReader and checks the status, body or error class that
 * comes out. Pieces plays the peer and hands the text out in short reads, so that parsing has to
 * resume in the middle of lines, chunk sizes and bodies. ReadAll keeps the order the reader needs,
 * ReadHead first and then ReadBody with the head it gave, and folds both outcomes into one Read.
 * Two tables drive it through accepted framings and refused bytes; the other tests cover
 * truncation, failures of the source and the request text.
 */
#include "nodeclient/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

namespace http = nodeclient::http;

// Gives text in pieces of at most step bytes, then the end of the stream.
http::Source Pieces(std::string text, std::size_t step) {
  // The position lives behind a shared pointer because the lambda is not mutable and std::function
  // may copy it: every copy goes on from the same place instead of starting the text again.
  auto at = std::make_shared<std::size_t>(0);
  return [text = std::move(text), step, at](char* buffer, std::size_t n) -> errors::Result<std::size_t> {
    // With 12 bytes of text, a step of 7 and a larger n, the calls give 7, 5 and then 0. Once the
    // text is used up the difference stays 0, so further calls keep reporting the end of the
    // stream.
    std::size_t part = std::min({n, step, text.size() - *at});
    std::memcpy(buffer, text.data() + *at, part);
    *at += part;
    return part;
  };
}

// An error without a status means that the head failed; an error beside a status means that the
// head was good and the body failed. On success the error is empty and the other two are set.
struct Read {
  std::optional<int> status;
  std::optional<std::string> body;
  std::optional<errors::Error> error;
};

Read ReadAll(const std::string& bytes, std::size_t step, std::size_t limit, http::Overflow overflow) {
  http::ResponseReader reader(Pieces(bytes, step));
  auto head = reader.ReadHead();
  if (!head) return {std::nullopt, std::nullopt, head.error()};
  auto body = reader.ReadBody(*head, limit, overflow);
  if (!body) return {head->status, std::nullopt, body.error()};
  return {head->status, *body, std::nullopt};
}

TEST(ResponseReader, FramesBodiesAsTheFieldsSay) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
  } cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", 200, "hello"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nX-T: 1\r\n\r\n", 200, "hello"},
      {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                     "5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"until the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", 200, "hello"},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok"},
      {"interim answers skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
                                  "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx", 404, "x"},
      {"no reason phrase", "HTTP/1.0 204\r\nContent-Length: 4\r\n\r\nnope", 204, ""},
      {"equal repeated lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", 200, "ok"},
  };
  for (const auto& c : cases) {
    // Steps of 1 byte split every CRLF and every chunk size line, 7 lets the cuts fall at uneven
    // places, and 1 << 20 is longer than any case, so only the reader's own buffer size limits a
    // read.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      auto r = ReadAll(c.bytes, step, 1024, http::Overflow::kRefuse);
      ASSERT_FALSE(r.error) << c.name << " step " << step << ": " << r.error->Message();
      EXPECT_EQ(r.status, c.status) << c.name;
      // An empty optional is unequal even to "", so the 204 case passes only if ReadBody succeeded
      // with an empty body and left "nope" unused.
      EXPECT_EQ(r.body, c.body) << c.name << " step " << step;
    }
  }
}

TEST(ResponseReader, RefusesMalformedAnswers) {
  struct Case {
    const char* name;
    std::string bytes;
    errors::Error want;
  } cases[] = {
      {"nothing at all", "", http::ErrNoResponse},
      {"truncated status line", "HTTP/1.1 20", http::ErrMalformed},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", http::ErrMalformed},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", http::ErrMalformed},
      {"status glued to reason", "HTTP/1.1 200OK\r\n\r\n", http::ErrMalformed},
      {"truncated header section", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", http::ErrMalformed},
      {"field without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", http::ErrMalformed},
      {"folded field", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", http::ErrMalformed},
      {"space in field name", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", http::ErrMalformed},
      {"control byte in value", std::string("HTTP/1.1 200 OK\r\nA: b\x01\r\n\r\n"), http::ErrMalformed},
      {"protocol switch", "HTTP/1.1 101 Switching\r\n\r\n", http::ErrMalformed},
      {"header section over its limit",
       "HTTP/1.1 200 OK\r\nA: " + std::string(http::maxHeaderBytes, 'a') + "\r\n\r\n", http::ErrMalformed},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       http::ErrMalformed},
      {"chunk size past 60 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n",
       http::ErrMalformed},
      {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n",
       http::ErrMalformed},
      {"chunked body cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", http::ErrMalformed},
      {"no final chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", http::ErrMalformed},
      {"other transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", http::ErrMalformed},
      {"length body cut off", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", http::ErrMalformed},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", http::ErrMalformed},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", http::ErrMalformed},
      {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", http::ErrMalformed},
      {"announced length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n", http::ErrBodyTooLarge},
      {"chunks over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n",
       http::ErrBodyTooLarge},
      {"stream over the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1025, 'x'), http::ErrBodyTooLarge},
  };
  for (const auto& c : cases) {
    // The limit of 1024 is overrun by a single byte in the last three cases: an announced 1025, a
    // chunk of hex 400 (1024) followed by one of 1, and 1025 bytes up to the end of the stream.
    auto r = ReadAll(c.bytes, 5, 1024, http::Overflow::kRefuse);
    // Must stop this test on failure, since the next line dereferences the error.
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_TRUE(errors::Is(*r.error, c.want)) << c.name << ": " << r.error->Message();
  }
}

// The same 10000 bytes arrive under each of the three framings; hex 2710 is 10000. Reads of 1000
// bytes do not divide 4096, so the cut falls inside a piece and the surplus has to be dropped.
TEST(ResponseReader, TruncatesToThePrefixWhenAsked) {
  const std::string big(10000, 'y');
  for (const std::string& bytes : {
           "HTTP/1.1 503 Busy\r\nContent-Length: 10000\r\n\r\n" + big,
           "HTTP/1.1 503 Busy\r\n\r\n" + big,
           "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n" + big + "\r\n0\r\n\r\n",
       }) {
    auto r = ReadAll(bytes, 1000, 4096, http::Overflow::kTruncate);
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_EQ(r.body, std::string(4096, 'y'));
  }
}

TEST(ResponseReader, PassesSourceFailuresThrough) {
  // An error of the test's own, not one of the http sentinels: the match below would fail if the
  // reader turned a source failure into ErrMalformed or ErrNoResponse.
  const auto broken = errors::New("read broke");
  http::ResponseReader reader([&](char*, std::size_t) -> errors::Result<std::size_t> { return broken; });
  auto head = reader.ReadHead();
  ASSERT_FALSE(head);
  EXPECT_TRUE(errors::Is(head.error(), broken));
}

TEST(GetRequest, IsExactlyTheLineHostAndClose) {
  // Comparing the whole text also catches an added header field or a missing blank line at the
  // end, and shows that the query goes out unchanged.
  EXPECT_EQ(http::GetRequest("/v1/runs/summary?limit=20", "unix"),
            "GET /v1/runs/summary?limit=20 HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n\r\n");
}

}  // namespace
