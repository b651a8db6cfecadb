#include "appuninstall/helperargs.h"

#include <re2/re2.h>

#include "seam/crypto/encoding.h"

namespace appuninstall {

namespace {

bool IsAbsPath(std::string_view value) {
  return appdescriptor::StatusExtra{.Key = "", .Type = std::string(appdescriptor::ExtraAbsPath)}.Accepts(value);
}

const RE2& ProtectedHex() {
  static const RE2 pattern{std::string(protectedHexPattern)};
  return pattern;
}

}  // namespace

std::vector<std::string> ProtectedKeys(const appdescriptor::Descriptor& desc) {
  return desc.Windows.ProtectedPathsFromStatus;
}

errors::Result<std::vector<std::string>> ProtectedFromStatus(const appdescriptor::Descriptor& desc,
                                                             const std::map<std::string, std::string>& extras,
                                                             bool purge) {
  std::vector<std::string> locations;
  if (!purge) return locations;
  for (const auto& key : ProtectedKeys(desc)) {
    auto found = extras.find(key);
    if (found == extras.end() || !IsAbsPath(found->second)) {
      return errors::Errorf("%w: %s did not report %s", ErrPurgeProtected, desc.DisplayName, key);
    }
    locations.push_back(found->second);
  }
  return locations;
}

errors::Result<std::vector<std::string>> HelperArgs(const appdescriptor::Descriptor& desc, const Request& request) {
  std::vector<std::string> args{desc.AppID};
  if (!request.Purge) {
    if (!request.Protected.empty()) return errors::New("appuninstall: protected locations are sent only on purge");
    return args;
  }
  auto keys = ProtectedKeys(desc);
  if (request.Protected.size() != keys.size()) {
    return errors::Errorf("%w: expected %d protected locations, got %d", ErrPurgeProtected, keys.size(),
                          request.Protected.size());
  }
  args.emplace_back(kPurgeWord);
  for (const auto& location : request.Protected) {
    if (!IsAbsPath(location)) {
      return errors::Errorf("%w: a protected location is not an absolute path", ErrPurgeProtected);
    }
    args.push_back(seam::crypto::EncodeHex(location));
  }
  return args;
}

errors::Result<std::pair<appdescriptor::Descriptor, Request>> ParseHelperArgs(const std::vector<std::string>& args,
                                                                               const HelperLookup& lookup) {
  if (args.empty()) return errors::New("appuninstall: the helper needs an app id");
  if (!lookup) return errors::New("appuninstall: the helper registry is unavailable");
  const std::string& appID = args[0];
  auto desc = lookup(appID);
  if (!desc) return errors::Errorf("%w: %v", ErrNotRemovable, desc.error());
  if (desc->AppID != appID || desc->LifecycleKind != appdescriptor::LifecycleVerbsV1) {
    return errors::Errorf("%w: %q", ErrNotRemovable, appID);
  }
  if (args.size() == 1) return std::pair{*desc, Request{}};
  if (args[1] != kPurgeWord || args.size() != ProtectedKeys(*desc).size() + 2) {
    return errors::New("appuninstall: the helper accepts only an app id, then purge and one protected location per key");
  }
  Request request{.Purge = true, .Protected = {}};
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& hex = args[i];
    if (hex.size() > maxProtectedHex || !RE2::FullMatch(hex, ProtectedHex())) {
      return errors::New("appuninstall: a protected location is not lower-case hex");
    }
    auto decoded = seam::crypto::DecodeLowerHex(hex);
    if (!decoded) return errors::New("appuninstall: a protected location is not lower-case hex");
    if (!IsAbsPath(*decoded)) return errors::New("appuninstall: a protected location is not an absolute path");
    request.Protected.push_back(std::move(*decoded));
  }
  return std::pair{*desc, std::move(request)};
}

}  // namespace appuninstall
