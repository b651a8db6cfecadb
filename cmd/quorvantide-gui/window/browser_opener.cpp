#include "browser_opener.h"

#include "webshell/shell.h"

namespace quorvantide {

applicationBrowserOpener::applicationBrowserOpener(webshell::Browser browser) : browser_(std::move(browser)) {}

errors::Result<void> applicationBrowserOpener::OpenURL(const std::string& address) const {
  if (browser_.open) return webshell::OpenInBrowser(browser_, address);
  // The window's own browser facility; before the window exists (during the
  // wiring) and after it ended there is none.
  if (!webshell::ApplicationExists()) return std::unexpected(errors::New("quorvantide: system browser is unavailable"));
  auto opened = webshell::OpenURL(address);
  if (!opened && errors::Is(opened.error(), webshell::ErrNoApplication)) {
    return std::unexpected(errors::New("quorvantide: system browser is unavailable"));
  }
  return opened;
}

}  // namespace quorvantide
