// The test host of the page: serves the embedded page files and the one
// dispatcher of bound calls on 127.0.0.1, as the window does on its custom
// scheme, so that a real browser (Debian's Chromium, driven by
// playwright-core) can run the page end to end. Test-only: it is never part
// of the program.
//
// Bound calls need the host's random token, which the host hands out once
// as a cookie (SameSite=Strict, HttpOnly) when a browser first opens
// "/?token=<token>"; scripts may send it as the header "X-Pagehost-Token".
// Every request must name the host's own address in "Host", and a call that
// states an "Origin" must come from it, so other local pages and rebound
// host names cannot call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "seam/errors/errors.h"
#include "webshell/window.h"

namespace pagehost {

inline constexpr const char* kTokenCookie = "qv_pagehost";
inline constexpr const char* kTokenHeader = "X-Pagehost-Token";

class Host {
 public:
  explicit Host(webshell::ApplicationOptions app);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Listens on 127.0.0.1 at a port the system chooses and serves on a
  // thread of its own.
  errors::Result<void> Start();
  void Stop();

  int port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // The address a browser opens first: the origin, "/?token=" and the token.
  std::string entry_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes as lower-case hexadecimal digits.
std::string NewToken();

}  // namespace pagehost
