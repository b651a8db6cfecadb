/*
 * Builds the program's Identity and gives nlohmann::json the conversion it finds by
 * argument-dependent lookup.
 */
#include "shell/info.h"

#include "buildinfo/buildinfo.h"

namespace shell {

void to_json(nlohmann::json& j, const Identity& identity) {
  j = nlohmann::json{{"name", identity.name}, {"version", identity.version}};
}

Identity Info::About() const { return Identity{"Quorvantide", std::string(buildinfo::Version)}; }

}  // namespace shell
