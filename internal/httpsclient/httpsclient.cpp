/*
 * Sends GET and HEAD requests through curl, checking the caller's context while the transfer runs.
 * Making a client checks its options and parses extra CA certificates; the trust store waits for
 * the first HTTPS request and is then shared. A request's callbacks gather status, headers and
 * body, or hand the body to a sink, and the outcome is sorted afterwards. Trouble before the
 * headers are complete fails the call, while trouble after them gives a response whose body error
 * tells what went wrong.
 */
#include "httpsclient/httpsclient.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace httpsclient {

namespace detail {

// What every request of one Client shares: the options, the extra CA
// certificates parsed once, and the trust store, built at the first HTTPS
// request (building it reads the whole system bundle, which costs more
// than a TLS handshake on the loopback) and then used by every request.
struct Shared {
  Options options;
  // Owned here; the trust store takes references of its own when they are added to it.
  std::vector<X509*> extra_cas;

  // Mutable because requests see this struct as const, yet the first HTTPS one fills in the store.
  mutable std::once_flag trust_once;
  mutable X509_STORE* trust = nullptr;
  mutable std::string trust_failure;  // why the store could not be built

  ~Shared() {
    for (X509* cert : extra_cas) X509_free(cert);
    // Freeing a null store does nothing, so a client that made no HTTPS request needs no check.
    X509_STORE_free(trust);
  }
};

}  // namespace detail

namespace {

// The error of one failed request.
struct RequestError {
  std::string method;
  std::string url;
  // Stays 0 when the failure has no curl transfer code, such as a refused address.
  int curl_code = 0;
};

// How often a running transfer looks at the caller's context.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// curl's global setup must come before its handles are made, and the once flag lets several
// threads create clients at the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The casts matter: tolower on a negative char is undefined, and header bytes above 127 may be
// negative.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

errors::Result<std::vector<X509*>> ParseCAs(const std::string& pem) {
  std::vector<X509*> out;
  // The BIO reads the text in place without copying, so the string must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return errors::Errorf("%w: cannot read extra CA certificates", ErrBadRequest);
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    out.push_back(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  // Text without a certificate is refused rather than taken as no extra CAs, so a wrong file shows
  // up when the client is made.
  if (out.empty()) return errors::Errorf("%w: no certificate in the extra CA text", ErrBadRequest);
  return out;
}

// These deleters let unique_ptr release curl's handles on each early return.
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The store curl itself would build for a connection: its built-in CA
// bundle and CA folder (the system store), the extra CAs, and the flags
// curl sets (issuers from the store first, a trusted intermediate
// accepted as an anchor).
void BuildTrust(const detail::Shared& shared) {
  // This handle sends nothing; it is asked for curl's default CA paths. It has to live to the end
  // of the function because it owns the two strings.
  std::unique_ptr<CURL, EasyFree> probe(curl_easy_init());
  char* bundle = nullptr;
  char* folder = nullptr;
  if (probe) {
    curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle);
    curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder);
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    shared.trust_failure = "cannot make a certificate store";
    return;
  }
  // A null path means curl has no such default and is skipped. A path that is there but cannot be
  // loaded gives up the whole store instead of going on with part of the system's certificates.
  if (bundle != nullptr && X509_STORE_load_file(store, bundle) != 1) {
    shared.trust_failure = errors::Sprintf("error setting certificate file: %s", bundle);
  } else if (folder != nullptr && X509_STORE_load_path(store, folder) != 1) {
    shared.trust_failure = errors::Sprintf("error setting certificate path: %s", folder);
  }
  if (!shared.trust_failure.empty()) {
    ERR_clear_error();
    X509_STORE_free(store);
    return;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  for (X509* cert : shared.extra_cas) X509_STORE_add_cert(store, cert);
  ERR_clear_error();  // a certificate already present is not a failure
  // Set last, once the store is complete; a request takes a null store as the sign that building
  // failed.
  shared.trust = store;
}

// Puts the client's store in place of the empty one curl made (it loads
// no CA file or folder of its own for these transfers).
CURLcode UseTrust(CURL*, void* ssl_ctx, void* userdata) {
  const auto* shared = static_cast<const detail::Shared*>(userdata);
  // The set1 call takes its own reference, so when curl frees its SSL context the store lives on
  // for the next request.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), shared->trust);
  return CURLE_OK;
}

// What one request's callbacks leave for the code that started it. curl calls them from within the
// perform call on the same thread, so no lock is needed.
struct Transfer {
  BodySink* sink = nullptr;
  // Kept here because a callback can tell curl no more than that it stopped.
  std::optional<errors::Error> sink_error;
  std::size_t max_body = 0;
  std::string body;
  bool over_limit = false;
  int status = 0;
  bool headers_done = false;
  std::vector<Header> headers;
};

// Returning anything other than the number of bytes offered makes curl end the transfer. With a
// sink the bytes go straight to it and the size limit does not apply.
size_t OnBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::size_t n = size * count;
  if (t->sink != nullptr) {
    if (auto ok = t->sink->Write(std::string_view(data, n)); !ok) {
      t->sink_error = ok.error();
      return 0;
    }
    return n;
  }
  // The body does not grow past the limit, so this cannot wrap below zero. With a limit of 10 and
  // 8 bytes held, a chunk of 5 has room for 2: those are kept and the transfer ends, while a chunk
  // of 2 fits exactly and is accepted.
  std::size_t room = t->max_body - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->over_limit = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}

// curl hands over one complete header line at a time, the status line and the closing empty line
// included.
size_t OnHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx): start over.
    t->headers.clear();
    t->headers_done = false;
    std::size_t space = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at index 8, so the three characters from index 9 give
    // 200. A status line without a space gives 0.
    t->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return size * count;
  }
  if (line.empty()) {
    // An interim reply such as 103 ends with an empty line too, but the real headers are still to
    // come, so nothing is marked done.
    if (t->status >= 200) {
      t->headers_done = true;
      // The sink learns status and headers before the first body byte, so it can refuse the
      // response without receiving any of it.
      if (t->sink != nullptr) {
        Response head;
        head.status = t->status;
        head.headers = t->headers;
        if (auto ok = t->sink->Begin(head); !ok) {
          t->sink_error = ok.error();
          return 0;
        }
      }
    }
    return size * count;
  }
  // Split at the first colon, so a value may hold colons itself: "X: a:b" gives "a:b". A line
  // without one is passed over.
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

std::string NoProxyList() {
  // Loopback is never proxied, as in most HTTP stacks; the environment's
  // own list still counts.
  std::string list = "localhost,127.0.0.1,::1";
  // The first variable that is set and not empty is used and the other ignored; the two lists are
  // not merged.
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

}  // namespace

std::optional<std::int64_t> Response::DeclaredLength() const {
  auto value = HeaderValue("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The whole value must be one number: "12, 12" stops at the comma and counts as undeclared, as
  // do negative and overflowing values.
  if (ec != std::errc() || end != value->data() + value->size() || n < 0) return std::nullopt;
  return n;
}

// Names match whatever their case, and of repeated headers the first one is returned.
std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

errors::Result<Client> Client::New(Options options) {
  GlobalInit();
  // The request limit must be above zero, but zero is accepted for the other three: no separate
  // connect limit, no header limit and no keepalive.
  if (options.request_timeout <= std::chrono::milliseconds::zero() ||
      options.connect_timeout < std::chrono::milliseconds::zero() ||
      options.response_header_timeout < std::chrono::milliseconds::zero() ||
      options.tcp_keepalive < std::chrono::seconds::zero()) {
    return errors::Errorf("%w: the request time limit must be positive", ErrBadRequest);
  }
  auto shared = std::make_shared<detail::Shared>();
  std::string pem = options.extra_ca_pem;
  if (!options.extra_ca_file.empty()) {
    std::ifstream in(options.extra_ca_file, std::ios::binary);
    if (!in) return errors::Errorf("%w: cannot read CA file %s", ErrBadRequest, options.extra_ca_file);
    std::ostringstream text;
    text << in.rdbuf();
    // The newline keeps the file's first line from joining the end of the given text. It also
    // makes the text non-empty, so an empty CA file is refused by the parser instead of being
    // ignored.
    pem += "\n" + text.str();
  }
  if (!pem.empty()) shared->extra_cas = TRY(ParseCAs(pem));
  shared->options = std::move(options);
  return Client(std::move(shared));
}

errors::Result<Response> Client::Get(const context::Context& ctx, std::string url, std::size_t max_body_bytes) const {
  return Do(ctx, Request{Method::kGet, std::move(url), max_body_bytes});
}

errors::Result<Response> Client::Head(const context::Context& ctx, std::string url) const {
  // The limit of 0 suits a HEAD reply, which has no body.
  return Do(ctx, Request{Method::kHead, std::move(url), 0});
}

// Checks the address, the context and the trust store in that order before connecting, then drives
// the transfer itself. A returned response may still carry a body error, so callers have to look
// at that as well as at the result.
errors::Result<Response> Client::Do(const context::Context& ctx, const Request& request) const {
  const Options& options = shared_->options;
  const char* method = request.method == Method::kHead ? "HEAD" : "GET";
  auto fail = [&](std::string detail, std::vector<errors::Error> causes, int code = 0) {
    std::string message = errors::Sprintf("httpsclient: %s %s: %s", method, request.url, detail);
    return errors::Typed(RequestError{method, request.url, code}, std::move(message), std::move(causes));
  };

  // The address must be absolute and of an allowed scheme before anything
  // is sent.
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  // With no flags set, curl does not guess a missing scheme, so a relative address is refused
  // here.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return fail("malformed address", {ErrBadRequest});
  }
  char* scheme_raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0) != CURLUE_OK) {
    return fail("address without scheme", {ErrBadRequest});
  }
  // Copied so that curl's string can be freed before any of the returns below.
  std::string scheme(scheme_raw);
  curl_free(scheme_raw);
  if (scheme != "https" && !(scheme == "http" && options.allow_plain_http)) {
    return fail("scheme " + errors::Quote(scheme) + " is not allowed", {ErrBadRequest});
  }
  // Checked before the trust store, so a request already cancelled does not pay for building it.
  if (auto err = ctx.Err(); !err) return fail("not started", {ErrTransport, err.error()});
  const detail::Shared& shared = *shared_;
  if (scheme == "https") {
    // Concurrent first requests wait for a single build. A failed build is not tried again: later
    // HTTPS requests of this client report the same failure.
    std::call_once(shared.trust_once, [&] { BuildTrust(shared); });
    if (shared.trust == nullptr) {
      return fail(shared.trust_failure, {ErrTransport, ErrCertificate}, static_cast<int>(CURLE_SSL_CACERT_BADFILE));
    }
  }

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot set up the transfer", {ErrTransport});
  Transfer transfer;
  transfer.sink = request.sink;
  transfer.max_body = request.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = "";
  // Only "Host" goes out: curl's default "Accept" is removed.
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Accept:"));
  const std::string no_proxy = NoProxyList();
  // curl reads a time limit of 0 as none.
  const bool unlimited = options.request_timeout == kNoRequestTimeout;
  const long timeout_ms = unlimited ? 0L : static_cast<long>(options.request_timeout.count());
  // Without a limit of its own, connecting may take as long as the whole request: 30000 ms for the
  // request gives 30000 ms here. If that is unlimited too, the 0 leaves curl's default connect
  // limit in force.
  const long connect_ms = options.connect_timeout > std::chrono::milliseconds::zero()
                              ? static_cast<long>(options.connect_timeout.count())
                              : timeout_ms;
  const char* protocols = options.allow_plain_http ? "http,https" : "https";

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Redirects are not followed; a 3xx comes back to the caller as an ordinary response.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would affect the whole process when
  // several threads make requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (options.receive_buffer_bytes > 0) {
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(options.receive_buffer_bytes));
  }
  if (options.tcp_keepalive > std::chrono::seconds::zero()) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    // The same value serves twice: at 30 seconds, probing starts after 30 idle seconds and repeats
    // every 30.
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive.count()));
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host asked for, beyond having a valid
  // chain.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // This sets the lowest version accepted; newer ones may still be negotiated.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  // Tells curl not to expect a body, which is what makes the request a HEAD.
  if (request.method == Method::kHead) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (shared.trust != nullptr) {
    // Clearing both paths keeps curl from loading the system bundle again for this transfer, the
    // cost the shared store is there to avoid.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, UseTrust);
    // The cast is there because curl takes a plain pointer; the callback reads the struct as
    // const.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<detail::Shared*>(&shared));
  }

  // The multi interface is used for a single transfer so that the loop regains control between
  // steps and can look at the context and the header limit.
  curl_multi_add_handle(multi.get(), c);
  std::optional<errors::Error> ended;  // the context's error, if it ended first
  bool header_timed_out = false;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), c);
      return fail(curl_multi_strerror(mc), {ErrTransport});
    }
    // Tested before the context, so a transfer that finished in this very step counts as finished
    // even if the context has just ended.
    if (running == 0) break;
    if (auto err = ctx.Err(); !err) {
      ended = err.error();
      break;
    }
    if (options.response_header_timeout > std::chrono::milliseconds::zero() && !transfer.headers_done) {
      // The header limit runs from the moment the request was sent.
      curl_off_t sent_us = 0;
      // The time is in microseconds from the start and stays 0 until the connection is ready, so
      // slow connecting does not use up the header limit. With 2 s to connect and a limit of 5 s,
      // the loop gives up about 7 s after the start.
      if (curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &sent_us) == CURLE_OK && sent_us > 0) {
        auto waited = std::chrono::steady_clock::now() - started - std::chrono::microseconds(sent_us);
        if (waited > options.response_header_timeout) {
          header_timed_out = true;
          break;
        }
      }
    }
    // Wakes early when the socket has something to do; otherwise an ended context is noticed after
    // about one interval.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
  }

  CURLcode code = CURLE_OK;
  // The transfer's result comes through the message queue. A transfer cut short by the context has
  // none, and the header timeout returns before the code is looked at.
  if (!ended) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) code = msg->data.result;
    }
  }
  // The string belongs to the handle, so it is copied while the handle is alive.
  char* effective = nullptr;
  std::string effective_url;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    effective_url = effective;
  }
  // curl wants the easy handle taken out of the multi handle before either is cleaned up.
  curl_multi_remove_handle(multi.get(), c);
  if (header_timed_out) return fail("no response headers in time", {ErrTransport, ErrTimeout});

  // Filled before the errors are sorted, so a response with a body error still carries the status,
  // headers and partial body that arrived.
  Response response;
  response.url = std::move(effective_url);
  response.status = transfer.status;
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);

  if (ended) {
    // The same cancellation has two outcomes: once the headers are in, the caller gets the
    // response with a body error, before that a failed request.
    if (transfer.headers_done) {
      response.body_error = errors::Errorf("%w: %w", ErrBodyRead, *ended);
      return response;
    }
    return fail(ended->Message(), {ErrTransport, *ended});
  }
  if (code == CURLE_OK) return response;

  // The buffer usually has the more exact text; the general one serves when curl left it empty.
  std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
  // A sink's refusal and a passed size limit both reach curl as a write error, so they are told
  // apart here, ahead of the general handling of the code.
  if (transfer.sink_error) {
    response.body_error = *transfer.sink_error;
    return response;
  }
  if (transfer.over_limit) {
    response.body_error =
        errors::Errorf("%w: more than %d bytes", ErrBodyTooLarge, static_cast<std::uint64_t>(request.max_body_bytes));
    return response;
  }
  std::vector<errors::Error> causes;
  if (code == CURLE_OPERATION_TIMEDOUT) causes.push_back(ErrTimeout);
  if (transfer.headers_done) {
    // The broad cause goes in front of the narrower one: a timeout while reading the body gives
    // the body read error, then the timeout.
    causes.insert(causes.begin(), ErrBodyRead);
    response.body_error =
        errors::Typed(RequestError{method, request.url, static_cast<int>(code)},
                      errors::Sprintf("httpsclient: %s %s: read body: %s", method, request.url, detail), causes);
    return response;
  }
  causes.insert(causes.begin(), ErrTransport);
  // Reached when the headers were not complete. Certificate and address failures get a second
  // cause, so callers can tell them from plain transport trouble.
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      causes.push_back(ErrCertificate);
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      causes.push_back(ErrBadRequest);
      break;
    default: break;
  }
  return fail(detail, std::move(causes), static_cast<int>(code));
}

}  // namespace httpsclient
