// The program's own bound service: what the page shows about the program
// itself (its name and version, in the page's header). It is bound after
// the services of the binding table, so it moves no identifier or order of
// theirs. It holds only build constants, so it needs no lock.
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
