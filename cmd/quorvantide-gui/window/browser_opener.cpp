#include "browser_opener.h"

namespace quorvantide {

applicationBrowserOpener::applicationBrowserOpener(webshell::Browser browser)
    : browser_(browser.open ? std::move(browser) : webshell::LinuxBrowser()) {}

errors::Result<void> applicationBrowserOpener::OpenURL(const std::string& address) const {
  return webshell::OpenInBrowser(browser_, address);
}

}  // namespace quorvantide
