// Opening an outside web address in the user's default browser, through a
// small platform table: the Linux realisation runs "xdg-open" with the
// address as its one argument (an argument list, no shell) and does not
// wait for the browser; tests put a fake in its place. Only "http" and
// "https" addresses with a host are ever handed on.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace webshell {

inline const errors::Error ErrNotWebAddress = errors::New("webshell: not a web address");

struct Browser {
  // Hands the address to the system's default handler.
  std::function<errors::Result<void>(const std::string& url)> open;
};

// The Linux realisation (browser_linux.cpp).
Browser LinuxBrowser();

// Refuses anything but an http(s) address with ErrNotWebAddress, then
// hands the address to browser.
errors::Result<void> OpenInBrowser(const Browser& browser, std::string_view url);

}  // namespace webshell
