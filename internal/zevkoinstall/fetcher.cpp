// The package download: one GET of an approved HTTPS address, never
// redirected, streamed through a byte limit into a private file of the
// transaction folder, flushed before it is handed back.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/files.h"
#include "zevkoinstall/steps.h"

namespace zevkoinstall {

namespace detail {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The address written out again by the parser, or nothing when it is not
// an https address with a host, without user information or fragment.
std::optional<std::string> approvedURL(const std::string& raw) {
  // curl reads "https:///x" as host "x"; an empty authority has no host.
  if (auto slashes = raw.find("://"); slashes != std::string::npos && raw.compare(slashes + 3, 1, "/") == 0) {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, raw.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || *scheme != "https" || !host || host->empty()) return std::nullopt;
  if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) ||
      part(url.get(), CURLUPART_OPTIONS) || part(url.get(), CURLUPART_FRAGMENT)) {
    return std::nullopt;
  }
  return part(url.get(), CURLUPART_URL);
}

// Streams the body into the temporary file once the head passed the
// checks; keeps limit + 1 bytes at most.
class FileSink final : public httpsclient::BodySink {
 public:
  FileSink(const CreateTemp& createTemp, Path folder, std::int64_t limit)
      : createTemp_(createTemp), folder_(std::move(folder)), limit_(limit) {}

  errors::Result<void> Begin(const httpsclient::Response& head) override {
    status_ = head.status;
    declared_ = head.DeclaredLength();
    if (status_ != 200 || (declared_ && *declared_ > limit_)) return stop();
    temp_ = TRY(createTemp_(folder_));
    return errors::Ok();
  }

  errors::Result<void> Write(std::string_view bytes) override {
    if (!temp_) return stop();  // a body without a head that passed
    const std::int64_t room = limit_ + 1 - written_;
    const bool over = static_cast<std::int64_t>(bytes.size()) > room;
    if (over) bytes = bytes.substr(0, static_cast<std::size_t>(room));
    TRY(platform::WriteAll(temp_->fd.get(), bytes));
    written_ += static_cast<std::int64_t>(bytes.size());
    // Starts writing back what has arrived, so that the flush at the end
    // does not wait for the whole package; a failure here only loses that.
    if (written_ - flushedTo_ >= kWritebackStep) {
      (void)::sync_file_range(temp_->fd.get(), flushedTo_, written_ - flushedTo_, SYNC_FILE_RANGE_WRITE);
      flushedTo_ = written_;
    }
    if (written_ > limit_) return stop();
    return errors::Ok();
  }

  // Closes and deletes the file, when one was made.
  void discard() {
    if (!temp_) return;
    temp_->fd.Reset();
    std::error_code ignored;
    std::filesystem::remove(temp_->path, ignored);
    temp_.reset();
  }

  bool stopped(const errors::Error& err) const { return errors::Is(err, stop_); }
  int status() const { return status_; }
  const std::optional<std::int64_t>& declared() const { return declared_; }
  std::int64_t written() const { return written_; }
  std::optional<DownloadTemp>& temp() { return temp_; }

 private:
  errors::Error stop() const { return stop_; }

  const CreateTemp& createTemp_;
  Path folder_;
  std::int64_t limit_;
  // Ends the transfer when the head or the size already decides the answer.
  errors::Error stop_ = errors::New("zevkoinstall: download stopped");
  int status_ = 0;
  std::optional<std::int64_t> declared_;
  std::optional<DownloadTemp> temp_;
  std::int64_t written_ = 0;
  std::int64_t flushedTo_ = 0;
  static constexpr std::int64_t kWritebackStep = 8 << 20;
};

}  // namespace

errors::Result<Path> download(const HTTPFetcher& fetcher, const context::Context& ctx, const std::string& url,
                              const Path& folder, const CreateTemp& createTemp) {
  if (!fetcher.Client) return errors::New("zevkoinstall: HTTP client is unavailable");
  auto normalised = approvedURL(url);
  if (!normalised) return errors::New("zevkoinstall: package URL is not an approved HTTPS URL");
  const std::int64_t limit = fetcher.MaxBytes > 0 ? fetcher.MaxBytes : maxPackageBytes;

  FileSink sink(createTemp, folder, limit);
  httpsclient::Request request{httpsclient::Method::kGet, *normalised, 0, &sink};
  auto response = fetcher.Client->Do(ctx, request);
  if (!response) {
    sink.discard();
    return response.error();
  }
  if (response->url != *normalised) {
    sink.discard();
    return errors::New("zevkoinstall: package download redirected");
  }
  if (sink.status() != 200 || response->status != 200) {
    sink.discard();
    return errors::Errorf("unexpected HTTP status %d", response->status);
  }
  const auto tooLarge = [&] { return errors::Errorf("package exceeds %d-byte limit", limit); };
  if (sink.declared() && *sink.declared() > limit) {
    sink.discard();
    return tooLarge();
  }
  if (response->body_error) {
    const bool over = sink.stopped(*response->body_error) && sink.written() > limit;
    sink.discard();
    if (over) return tooLarge();
    return *response->body_error;
  }
  if (!sink.temp()) {
    // An empty body never called Write; the file is made now.
    auto temp = createTemp(folder);
    if (!temp) return temp.error();
    sink.temp() = std::move(*temp);
  }
  if (sink.declared() && *sink.declared() != sink.written()) {
    sink.discard();
    return errors::New("package download was truncated");
  }
  DownloadTemp& temp = *sink.temp();
  if (auto ok = platform::Sync(temp.fd.get(), temp.path.string()); !ok) {
    sink.discard();
    return ok.error();
  }
  if (int err = temp.fd.Close(); err != 0) {
    std::error_code ignored;
    std::filesystem::remove(temp.path, ignored);
    return errors::Errorf("zevkoinstall: close downloaded package: %s", std::generic_category().message(err));
  }
  return temp.path;
}

}  // namespace detail

errors::Result<std::filesystem::path> HTTPFetcher::Download(const context::Context& ctx, const std::string& url,
                                                            const std::filesystem::path& folder) {
  return detail::download(*this, ctx, url, folder, detail::createDownloadTemp);
}

HTTPFetcher NewHTTPFetcher(std::string extra_ca_pem) {
  httpsclient::Options options;
  options.request_timeout = httpsclient::kNoRequestTimeout;
  options.connect_timeout = packageDialTimeout + packageTLSHandshakeTimeout;
  options.response_header_timeout = packageResponseHeaderTimeout;
  options.tcp_keepalive = std::chrono::seconds(30);
  options.allow_plain_http = false;
  options.extra_ca_pem = std::move(extra_ca_pem);
  HTTPFetcher fetcher;
  fetcher.MaxBytes = maxPackageBytes;
  if (auto client = httpsclient::Client::New(std::move(options))) fetcher.Client = std::move(*client);
  return fetcher;
}

}  // namespace zevkoinstall
