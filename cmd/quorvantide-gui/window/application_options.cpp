#include "application_options.h"

#include <memory>

#include "bindings/registry.h"
#include "service_construction.h"

namespace quorvantide {

webshell::ApplicationOptions applicationOptions(const ConstructionOptions& construction) {
  std::shared_ptr<Services> services = constructServices(construction);
  webshell::ApplicationOptions options;
  options.name = "Quorvantide";
  options.description = "Installs, updates, starts and removes Ostrevale's products";
  // The registry shares ownership of everything the construction built.
  options.services = std::shared_ptr<const bindings::Registry>(services, &services->registry);
  options.assets = services->assets;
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
  window.url = std::string(1, '/');  // assigning "/" trips a false -Wrestrict of g++ 12 at -O2
  return window;
}

}  // namespace quorvantide
