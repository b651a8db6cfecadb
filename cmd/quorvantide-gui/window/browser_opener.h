// The program's opener of web addresses in the user's default browser, for
// the catalog's and the hub's destination gateways: it hands the address to
// the running window's browser facility (xdg-open on Linux), which passes on
// only http(s) addresses; before the window exists every call fails with
// "quorvantide: system browser is unavailable". It keeps no state; callers
// check addresses before they open them.
#pragma once

#include <string>

#include "productcatalog/gateways.h"
#include "webshell/browser.h"

namespace quorvantide {

class applicationBrowserOpener final : public productcatalog::URLOpener {
 public:
  // An empty table means the running window's; tests pass their own.
  explicit applicationBrowserOpener(webshell::Browser browser = {});
  errors::Result<void> OpenURL(const std::string& address) const override;

 private:
  webshell::Browser browser_;
};

}  // namespace quorvantide
