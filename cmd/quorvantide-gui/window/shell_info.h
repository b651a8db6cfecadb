// The shell's own bound service: what the page shows about the program
// itself. It holds only build constants, so it needs no lock.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace shell {

struct Identity {
  std::string name;
  std::string version;
};
void to_json(nlohmann::json& j, const Identity& identity);

// Bound as "shell.Info".
class Info {
 public:
  Identity About() const;
};

}  // namespace shell
