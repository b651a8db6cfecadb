/*
 * Shared helpers for handlers: header lookup, a handler built from a function, and the common 404
 * answer.
 */
#include "webshell/http.h"

#include <algorithm>
#include <cctype>

namespace webshell {

std::optional<std::string_view> Header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The sizes must match first, because std::equal takes no end for name and would read past a
    // shorter one.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      // A view into headers, valid only while that list is neither changed nor destroyed.
      return value;
    }
  }
  return std::nullopt;
}

namespace {
// Keeps the default ServeAtOnce, which gives nothing, since the function may have to wait.
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(std::function<Response(const Request&)> serve) : serve_(std::move(serve)) {}
  Response Serve(const Request& request) override { return serve_(request); }

 private:
  std::function<Response(const Request&)> serve_;
};
}  // namespace

std::shared_ptr<Handler> HandlerFunc(std::function<Response(const Request&)> serve) {
  return std::make_shared<FuncHandler>(std::move(serve));
}

Response NotFound() {
  return Response{404,
                  {{"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}},
                  "404 page not found\n"};
}

}  // namespace webshell
