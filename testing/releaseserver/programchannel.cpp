// The program's own channel: its releases in the program's manifest form.
#include "releaseserver/programchannel.h"

#include <map>
#include <memory>

namespace releaseserver {

using nlohmann::ordered_json;

// Only fills in a Publication: storing, signing and serving happen in Server::Publish, which calls
// the hook set below once for each release, before the manifest is serialised and hashed.
Publication ProgramPublication(const SigningKey& signer, std::int64_t generation,
                               const std::vector<ProgramRelease>& releases) {
  Publication pub;
  pub.signed_channel = std::string(kProgramChannel);
  pub.generation = generation;
  pub.signer = signer;
  // The program proves a package by a signature over its 32-byte digest.
  pub.package_signature = PackageSignature::kOverDigest;
  // Publish hands the hook just the generic Release, so the program's extra fields are found again
  // by a key such as "1.5.0/windows/amd64". The map is shared because the hook outlives this call.
  // Of two releases with the same key, the later one's fields serve both.
  auto by_identity = std::make_shared<std::map<std::string, ProgramRelease>>();
  for (const ProgramRelease& r : releases) {
    Release release;
    release.app = "quorvantide";
    release.version = r.version;
    release.os = r.os;
    release.arch = r.arch;
    release.kind = "msi";
    release.package = r.package;
    pub.releases.push_back(std::move(release));
    (*by_identity)[r.version + "/" + r.os + "/" + r.arch] = r;
  }
  // The generic manifest already names the package object; the program's
  // form keeps that bundle artifact and adds its own fields.
  pub.edit_manifest = [by_identity](const Release& release, ordered_json& manifest) {
    // at() throws when a release's version, os or arch was changed after this publication was
    // made, or a release was added to it.
    const ProgramRelease& r = by_identity->at(release.version + "/" + release.os + "/" + release.arch);
    // Made as an array from the start, so that a release without rules writes [] rather than null.
    ordered_json rules = ordered_json::array();
    for (const ProgramCompatibility& c : r.compatibility) {
      ordered_json rule = ordered_json::object();
      if (!c.variant.empty()) rule["variant"] = c.variant;
      rule["minVersion"] = c.min_version;
      if (!c.max_version.empty()) rule["maxVersion"] = c.max_version;
      rules.push_back(std::move(rule));
    }
    // Saved first, because the assignment below replaces the whole object. Generic members that
    // are not listed there, such as minHubVersion and controlApiRange, drop out.
    ordered_json artifacts = manifest["artifacts"];
    manifest = {{"schemaVersion", 1},
                {"app", release.app},
                {"version", release.version},
                {"os", release.os},
                {"arch", release.arch},
                {"compatibility", std::move(rules)},
                {"releaseNotesURL", r.release_notes_url.empty()
                                        ? "https://www.ostrevale.com/quorvantide/releases/" + release.version
                                        : r.release_notes_url},
                {"sourceCommit", r.source_commit},
                {"size", static_cast<std::int64_t>(release.package.size())},
                {"publishedAt", r.published_at},
                {"artifacts", std::move(artifacts)}};
  };
  return pub;
}

}  // namespace releaseserver
