#include "application_options.h"

#include <memory>

#include "bindings/registry.h"
#include "logging/logging.h"
#include "pageassets/frontend.h"
#include "shell_info.h"
#include "webshell/file_server.h"

namespace quorvantide {

namespace {

// The catalog image route in front of the page file server, when the
// product catalog service has a store; until the catalog service is built
// here there is none, and the file server answers every path.
webshell::Middleware catalogAssetsRoute() { return nullptr; }

}  // namespace

webshell::ApplicationOptions applicationOptions() {
  auto registry = std::make_shared<bindings::Registry>();
  if (auto bound = registry->Service(std::make_shared<shell::Info>(), "shell", "Info")
                       .Method("About", &shell::Info::About)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: shell information unavailable: %v", bound.error());
  }
  webshell::ApplicationOptions options;
  options.name = "Quorvantide";
  options.description = "Installs, updates, starts and removes Ostrevale's products";
  options.services = registry;
  options.assets = webshell::AssetHandler(pageassets::frontendAssets(), catalogAssetsRoute());
  return options;
}

webshell::WindowOptions mainWindowOptions() {
  webshell::WindowOptions window;
  window.name = "quorvantide-shell";
  window.title = "Quorvantide";
  window.width = 1440;
  window.height = 960;
  window.min_width = 1180;
  window.min_height = 720;
  window.maximised = true;
  window.url = "/";
  return window;
}

}  // namespace quorvantide
