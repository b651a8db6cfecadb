#include "webshell/browser.h"

#include "webshell/navigation.h"

namespace webshell {

errors::Result<void> OpenInBrowser(const Browser& browser, std::string_view url) {
  if (!IsWebAddress(url)) return errors::Errorf("%w: %q", ErrNotWebAddress, url);
  for (unsigned char c : url) {
    // Control characters and blanks never belong in an address handed on.
    if (c <= 0x20 || c == 0x7f) return errors::Errorf("%w: %q", ErrNotWebAddress, url);
  }
  if (!browser.open) return errors::New("webshell: no browser");
  return browser.open(std::string(url));
}

}  // namespace webshell
