// The HTTP-shaped interface between the window shell (or the test host) and
// whatever answers the page's requests: the page file server, the catalog
// image route and the bridge. Handlers are synchronous and run on the task
// that serves the request, never on the window's main thread, so a handler
// may read files; they must not throw. What a handler holds in memory it may
// also answer at once on the window's own thread (ServeAtOnce), which spares
// the page's first requests a task each.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webshell {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string path;    // the URL path, without query or fragment: "/assets/app.js"
  std::string query;   // without the "?"
  Headers headers;     // names as sent; look up with Header()
  std::string body;
};

struct Response {
  int status = 200;
  Headers headers;  // "Content-Type" among them
  std::string body;
};

// The first value of a header, by name without regard to letter case.
std::optional<std::string_view> Header(const Headers& headers, std::string_view name);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Response Serve(const Request& request) = 0;
  // The answer when it needs nothing but memory (no file, no lock, no
  // wait), as Serve would give it; otherwise none, and Serve answers on a
  // task.
  virtual std::optional<Response> ServeAtOnce(const Request&) { return std::nullopt; }
};

// A handler placed in front of another, as the catalog image route sits in
// front of the page file server: it answers some requests and passes the
// others to next.
using Middleware = std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler> next)>;

// A handler made of a function.
std::shared_ptr<Handler> HandlerFunc(std::function<Response(const Request&)> serve);

// 404 with the plain-text body "404 page not found" and a line feed.
Response NotFound();

}  // namespace webshell
