#include "productcatalog/document_route.h"

namespace productcatalog {
namespace {

bool IsDocument(const webshell::Request& request) {
  return request.method == "GET" && (request.path == "/" || request.path == "/index.html");
}

bool IsHTML(const webshell::Response& response) {
  if (response.status != 200) return false;
  auto type = webshell::Header(response.headers, "Content-Type");
  return type && type->starts_with("text/html");
}

class DocumentRoute final : public webshell::Handler {
 public:
  DocumentRoute(std::shared_ptr<Service> service, std::shared_ptr<webshell::Handler> next)
      : service_(std::move(service)), next_(std::move(next)) {}

  // The document is answered at once too, when the file behind it is: it is
  // the first request, nothing is drawn before it, and Load reads two small
  // files, where a trip through a busy main loop costs far more.
  std::optional<webshell::Response> ServeAtOnce(const webshell::Request& request) override {
    if (!next_) return webshell::NotFound();
    auto response = next_->ServeAtOnce(request);
    if (response) return withSnapshot(request, std::move(*response));
    return std::nullopt;
  }

  webshell::Response Serve(const webshell::Request& request) override {
    if (!next_) return webshell::NotFound();
    return withSnapshot(request, next_->Serve(request));
  }

 private:
  webshell::Response withSnapshot(const webshell::Request& request, webshell::Response response) {
    if (!IsDocument(request) || !IsHTML(response)) return response;
    std::size_t head = response.body.find("</head>");
    if (head == std::string::npos) return response;
    std::string element = "<script type=\"application/json\" id=\"" + std::string(catalogSnapshotElementID) +
                          "\">" + ScriptSafeJSON(ToJSON(service_->Load())) + "</script>";
    response.body.insert(head, element);
    return response;
  }

  std::shared_ptr<Service> service_;
  std::shared_ptr<webshell::Handler> next_;
};

}  // namespace

std::string ScriptSafeJSON(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 in a catalog text is replaced rather than thrown on.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029, which end a line in older script parsers.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::shared_ptr<webshell::Handler> CatalogDocument(std::shared_ptr<Service> service,
                                                   std::shared_ptr<webshell::Handler> next) {
  if (!service) return next;
  return std::make_shared<DocumentRoute>(std::move(service), std::move(next));
}

}  // namespace productcatalog
