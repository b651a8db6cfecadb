// The read-only operations on one descriptor.
#include "appdescriptor/appdescriptor.h"
#include "platform/knownfolders.h"

namespace appdescriptor {

namespace {
// PointerPath and SignedChannel share this test, so the path and the signed name change form
// together.
bool IsZevko(const Descriptor& d) { return d.AppID == "zevko"; }
}  // namespace

bool Descriptor::Admitted(bool allow_blocked) const { return !Blocked || allow_blocked; }

std::string Descriptor::PointerPath(std::string_view channel) const {
  if (IsZevko(*this)) return "channels/" + std::string(channel) + ".json";
  // For corvinel and "beta" this gives "channels/corvinel/beta.json", while SignedChannel gives
  // "corvinel/beta".
  return "channels/" + AppID + "/" + std::string(channel) + ".json";
}

std::string Descriptor::SignedChannel(std::string_view channel) const {
  if (IsZevko(*this)) return std::string(channel);
  return AppID + "/" + std::string(channel);
}

std::vector<std::string> Descriptor::TrustKeyIDsFor(std::string_view channel) const {
  // The two lists are never merged: a staging key is accepted elsewhere only if TrustKeyIDs names
  // it too.
  if (channel == "staging") return StagingTrustKeyIDs;
  return TrustKeyIDs;
}

std::map<std::string, std::string> Descriptor::FilterStatusExtras(
    const std::map<std::string, std::string>& raw) const {
  std::map<std::string, std::string> kept;
  // Walking the declared extras, not raw, means an undeclared key is never even looked at. A key
  // declared twice is kept once, if either type accepts its value.
  for (const StatusExtra& extra : StatusExtras) {
    auto it = raw.find(extra.Key);
    if (it != raw.end() && extra.Accepts(it->second)) kept.emplace(extra.Key, it->second);
  }
  return kept;
}

std::vector<std::string> Descriptor::StatusExtraKeys() const {
  std::vector<std::string> keys;
  keys.reserve(StatusExtras.size());
  for (const StatusExtra& extra : StatusExtras) keys.push_back(extra.Key);
  return keys;
}

errors::Result<std::filesystem::path> Windows::ResolveEntryPoint() const {
  // Tested before the folder query, so an empty entry point gives ErrNoEntryPoint even when that
  // query would fail.
  if (EntryPoint.empty()) return ErrNoEntryPoint;
  auto folder = platform::GetKnownFolder(platform::KnownFolder::kProgramFiles);
  if (!folder || folder->empty()) return ErrProgramFilesUnavailable;
  return EntryPointUnder(*folder);
}

}  // namespace appdescriptor
