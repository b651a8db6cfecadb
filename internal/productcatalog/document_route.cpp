#include "productcatalog/document_route.h"

#include <vector>

namespace productcatalog {
namespace {

bool IsDocument(const webshell::Request& request) {
  return request.method == "GET" && (request.path == "/" || request.path == "/index.html");
}

// Where the page mounts, still empty: the static list goes inside it.
constexpr std::string_view kMountOpen = "<div id=\"app\">";
constexpr std::string_view kMountClose = "</div>";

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
    const ServiceSnapshot snapshot = service_->Load();
    std::string element = "<script type=\"application/json\" id=\"" + std::string(catalogSnapshotElementID) +
                          "\">" + ScriptSafeJSON(ToJSON(snapshot)) + "</script>";
    response.body.insert(head, element);
    if (std::string list = FirstListHTML(snapshot); !list.empty()) {
      std::size_t mount = response.body.find(kMountOpen, head + element.size());
      if (mount != std::string::npos) {
        mount += kMountOpen.size();
        if (std::string_view(response.body).substr(mount).starts_with(kMountClose)) response.body.insert(mount, list);
      }
    }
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

std::string HTMLEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page's first frame as the page draws it (frontend/src/App.vue and
// ProductList.vue): the header, the list in its column between the rail and
// the detail, the rows in catalog order without the retired ones, Zevko's
// (else the first) chosen. Only what can be drawn without the page's code:
// no control in it acts (the rows and tabs are no buttons), the marks are
// their boxes and the rows carry no status, which the page learns first.
std::string FirstListHTML(const ServiceSnapshot& snapshot) {
  if (snapshot.State != StateReady || !snapshot.Catalog.Products) return {};
  std::vector<const Product*> listed;
  for (const Product& product : *snapshot.Catalog.Products) {
    if (product.Lifecycle != "retired") listed.push_back(&product);
  }
  if (listed.empty()) return {};
  const Product* chosen = listed.front();
  for (const Product* product : listed) {
    if (product->App == "zevko") chosen = product;
  }
  std::string out =
      "<div class=\"page\" aria-busy=\"true\" data-first-list><header class=\"header\"><div class=\"brand\">"
      "<svg class=\"brand-icon\" viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\">"
      "<rect x=\"2\" y=\"2\" width=\"20\" height=\"20\" rx=\"6\" fill=\"currentColor\"/>"
      "<path d=\"M8 12a4 4 0 1 0 8 0a4 4 0 1 0-8 0M14 14l3 3\" fill=\"none\" stroke=\"var(--color-surface)\" "
      "stroke-width=\"2\"/></svg><span class=\"brand-name\">Quorvantide</span></div>"
      "<nav class=\"tabs\" aria-label=\"Destinations\"><span class=\"tab\" aria-current=\"page\">Apps</span>"
      "<span class=\"tab\">My Apps</span></nav></header>";
  if (snapshot.Preview) {
    out += "<p class=\"preview-badge mono\" data-catalog-preview>Preview catalog. Changes are not published.</p>";
  }
  out +=
      "<main class=\"main\"><nav class=\"rail\" aria-label=\"Filters\"></nav>"
      "<section class=\"product-list\" aria-labelledby=\"list-title\" data-catalog-shown=\"true\">"
      "<p class=\"kicker mono\">OSTREVALE SOFTWARE</p><h1 id=\"list-title\" class=\"list-title\">Applications</h1>"
      // The place of the refresh control, so that the rows stand where the
      // page draws them.
      "<div class=\"catalog-status\"><span class=\"icon-button\" aria-hidden=\"true\">"
      "<svg viewBox=\"0 0 16 16\" width=\"16\" height=\"16\"><path d=\"M13 8a5 5 0 1 1-1.5-3.5M13 2v3h-3\" "
      "fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.5\"/></svg></span></div>"
      "<ul class=\"rows\" data-catalog-products>";
  for (const Product* product : listed) {
    out += "<li data-product=\"" + HTMLEscaped(product->App) + "\"><div class=\"row\"";
    if (product == chosen) out += " aria-current=\"true\"";
    out += "><span class=\"mark-box mono\" aria-hidden=\"true\"></span><span class=\"row-name\">" +
           HTMLEscaped(product->Name) + "</span></div></li>";
  }
  out += "</ul></section><section class=\"workspace\" aria-label=\"Product detail\"></section></main></div>";
  return out;
}

std::shared_ptr<webshell::Handler> CatalogDocument(std::shared_ptr<Service> service,
                                                   std::shared_ptr<webshell::Handler> next) {
  if (!service) return next;
  return std::make_shared<DocumentRoute>(std::move(service), std::move(next));
}

}  // namespace productcatalog
