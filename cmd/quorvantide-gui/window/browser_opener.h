// The program's opener of web addresses in the user's default browser, for
// the catalog's destination gateway: it hands the address to the window
// shell's browser table (xdg-open on Linux), which passes on only http(s)
// addresses. It keeps no state; callers check addresses before they open
// them.
#pragma once

#include <string>

#include "productcatalog/gateways.h"
#include "webshell/browser.h"

namespace quorvantide {

class applicationBrowserOpener final : public productcatalog::URLOpener {
 public:
  // An empty table means the host's (webshell::LinuxBrowser).
  explicit applicationBrowserOpener(webshell::Browser browser = {});
  errors::Result<void> OpenURL(const std::string& address) const override;

 private:
  webshell::Browser browser_;
};

}  // namespace quorvantide
