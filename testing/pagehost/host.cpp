#include "host.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <strings.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "bindings/dispatcher.h"
#include "webshell/bridge.h"
#include "webshell/navigation.h"

namespace pagehost {

namespace {

// One thread per connection, so that calls overlap as in the window; the
// queue waits for its threads when the server shuts down.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  // The count goes up before the thread exists. If the thread did it itself, shutdown could see
  // zero while a task was about to start.
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    try {
      std::thread([this, fn = std::move(fn)] {
        fn();
        // Notifying under the lock keeps shutdown from returning, and the queue from going away,
        // before this thread has finished with cv_. The thread is detached, so running_ is the
        // only trace of it.
        std::lock_guard lock(mu_);
        --running_;
        cv_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread will take this count back, and shutdown would otherwise wait forever.
      std::lock_guard lock(mu_);
      --running_;
    }
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;  // guards running_
  std::condition_variable cv_;
  int running_ = 0;
};

// CRYPTO_memcmp takes the same time wherever the texts differ. It reads a.size() bytes of both, so
// the sizes are compared first.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// For "a=b; qv_pagehost=12" the part "a=b" does not match, the space before the next part is
// dropped, and "12" is returned. The name must be followed directly by "=", so a longer name with
// the same start does not match. Empty when absent.
std::string CookieValue(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    auto end = cookies.find(';');
    std::string_view part = cookies.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    // Needed before the next line: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (end == std::string_view::npos) break;
    cookies.remove_prefix(end + 1);
  }
  return "";
}

webshell::Request ToRequest(const httplib::Request& r) {
  webshell::Request out;
  out.method = r.method;
  out.path = r.path;
  for (const auto& [name, value] : r.headers) out.headers.emplace_back(name, value);
  out.body = r.body;
  return out;
}

void Send(httplib::Response& res, const webshell::Response& r) {
  res.status = r.status;
  std::string type = "application/octet-stream";
  for (const auto& [name, value] : r.headers) {
    // The type is handed to set_content instead of being set as a header. Header names ignore
    // case, hence strcasecmp.
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      type = value;
    } else {
      res.set_header(name.c_str(), value);
    }
  }
  res.set_content(r.body, type.c_str());
}

}  // namespace

struct Host::Impl {
  webshell::ApplicationOptions app;
  std::unique_ptr<bindings::Dispatcher> dispatcher;
  httplib::Server server;
  std::thread thread;
  // Made with the Impl, so token() works before Start; the port stays 0 until Start has bound it.
  std::string token = NewToken();
  int port = 0;
  std::function<void()> cancel;

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  bool OwnHost(const httplib::Request& r) const {
    return r.get_header_value("Host") == "127.0.0.1:" + std::to_string(port);
  }

  // The cookie counts only when the header is missing or empty, so a wrong header is refused even
  // beside a right cookie. A request without an Origin passes on its token alone.
  bool Authorised(const httplib::Request& r) const {
    std::string presented = r.get_header_value(kTokenHeader);
    if (presented.empty()) presented = CookieValue(r.get_header_value("Cookie"), kTokenCookie);
    if (!SameText(presented, token)) return false;
    if (r.has_header("Origin") && r.get_header_value("Origin") != Origin()) return false;
    return true;
  }
};

Host::Host(webshell::ApplicationOptions app) : impl_(std::make_unique<Impl>()) {
  impl_->app = std::move(app);
}

Host::~Host() { Stop(); }

// The handlers hold h by reference. That works because Impl sits on the heap and Stop joins the
// server thread before it is destroyed.
errors::Result<void> Host::Start() {
  Impl& h = *impl_;
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  h.cancel = cancel;
  auto services = h.app.services ? h.app.services : std::make_shared<const bindings::Registry>();
  h.dispatcher = std::make_unique<bindings::Dispatcher>(services, ctx);

  h.server.new_task_queue = [] { return new ThreadPerConnection; };
  // Over the dispatcher's own limit, so that it answers an oversized call
  // with its refusal; far beyond, the server refuses by itself.
  h.server.set_payload_max_length(4 * bindings::kMaxCallBytes);

  h.server.Post(std::string(webshell::kBridgePath), [&h](const httplib::Request& req,
                                                         httplib::Response& res) {
    if (!h.OwnHost(req) || !h.Authorised(req)) {
      Send(res, webshell::Refuse(403, webshell::ErrForeignCaller));
      return;
    }
    // The handler has to fill in the response before it returns, so it waits for the reply. The
    // wait also keeps this promise alive until the dispatcher's callback has set it.
    std::promise<bindings::Reply> answered;
    auto reply = answered.get_future();
    h.dispatcher->Dispatch(req.body, [&answered](bindings::Reply r) { answered.set_value(std::move(r)); });
    Send(res, webshell::FromReply(reply.get()));
  });
  auto serve_page = [&h](const httplib::Request& req, httplib::Response& res) {
    if (!h.OwnHost(req)) {
      Send(res, webshell::Refuse(403, webshell::ErrForeignCaller));
      return;
    }
    if (req.has_param("token")) {
      // The browser's first visit: the token becomes a cookie and leaves
      // the address.
      if (!SameText(req.get_param_value("token"), h.token)) {
        Send(res, webshell::Refuse(403, webshell::ErrForeignCaller));
        return;
      }
      res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + h.token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      // req.path has no query, so "/?token=..." leads to "/". Status 303 makes the browser fetch
      // that with GET.
      res.set_redirect(req.path, 303);
      return;
    }
    webshell::Response r = webshell::NotFound();
    if (h.app.assets) r = h.app.assets->Serve(ToRequest(req));
    Send(res, r);
  };
  h.server.Get(".*", serve_page);
  // Any other method on a page path reaches the file server, which refuses it.
  h.server.Put(".*", serve_page);
  h.server.Delete(".*", serve_page);

  // Bound before the thread starts, because the handlers compare Host and Origin with the port.
  h.port = h.server.bind_to_any_port("127.0.0.1");
  if (h.port <= 0) return errors::New("pagehost: cannot listen on 127.0.0.1");
  h.thread = std::thread([&h] { h.server.listen_after_bind(); });
  // Waits at most 1000 times 5 ms, about five seconds, so that a caller can connect as soon as
  // Start returns.
  for (int i = 0; i < 1000 && !h.server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!h.server.is_running()) return errors::New("pagehost: the server did not start");
  return errors::Ok();
}

// Joining the thread waits for the queue's shutdown, so calls under way finish before the context
// is cancelled. A second call finds nothing to join, so the destructor may follow an explicit
// Stop.
void Host::Stop() {
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
  if (impl_->cancel) impl_->cancel();
}

int Host::port() const { return impl_->port; }
const std::string& Host::token() const { return impl_->token; }
std::string Host::origin() const { return impl_->Origin(); }
std::string Host::entry_url() const { return impl_->Origin() + "/?token=" + impl_->token; }

std::string NewToken() {
  unsigned char bytes[32];
  // Without random bytes the token could be guessed, so the process ends instead.
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high half comes first: 0x3c gives "3" and then "c".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace pagehost
