// The rules every compiled descriptor satisfies. They keep the facts that
// reach file paths, installer checks, scripts and elevated removal well
// formed. Rules run in a fixed order and the first failure is the answer.
#include <algorithm>

#include "appdescriptor/appdescriptor.h"
#include "appdescriptor/detail.h"
#include "pathclean/pathclean.h"
#include "semver/semver.h"

namespace appdescriptor {

namespace {

using Check = errors::Result<void>;
using detail::Matches;

// These fixed values are compared exactly with each descriptor. They are kept apart from the
// registry's text, so a slip there is caught, while an intended change has to be made in both
// files.
constexpr std::string_view kManufacturer = "Ostrevale";
constexpr std::string_view kPublisher = "Ostrevale, LLC";
constexpr std::string_view kIdentifierPrefix = "com.ostrevale.";
constexpr std::string_view kTeamID = "R8WN3C5HJV";
const std::array<std::string, 3> kApprovedChain = {
    "1. Developer ID Installer: Ostrevale, LLC (R8WN3C5HJV)",
    "2. Developer ID Certification Authority",
    "3. Apple Root CA",
};

const RE2& AppIDPattern() {
  // One letter, 1 to 30 middle characters and a last letter or digit: ids are 3 to 32 characters
  // long and cannot end in a hyphen.
  static const RE2 re("^[a-z][a-z0-9-]{1,30}[a-z0-9]$");
  return re;
}
const RE2& SafeNamePattern() {
  // Allows 1 to 64 characters. The optional group is what lets a single character pass, and the
  // ends must be letters or digits, so no name starts or ends with a space or a dot.
  static const RE2 re("^[A-Za-z0-9](?:[A-Za-z0-9 ._-]{0,62}[A-Za-z0-9])?$");
  return re;
}
const RE2& StatusKeyPattern() {
  static const RE2 re("^[a-z][a-z0-9_]{0,63}$");
  return re;
}
const RE2& UpgradeCodePattern() {
  // Braces are required and lower-case hex digits are refused.
  static const RE2 re(R"(^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$)");
  return re;
}

// macOS folders a removal path may not be.
const std::vector<std::string_view>& MacForbiddenRemovalRoots() {
  static const std::vector<std::string_view> roots = {
      "/",
      "/Applications",
      "/Library",
      "/Library/Application Support",
      "/Library/Application Support/Ostrevale",
      "/Library/LaunchAgents",
      "/Library/LaunchDaemons",
      "/Library/Preferences",
      "/bin",
      "/cores",
      "/etc",
      "/opt",
      "/private",
      "/private/etc",
      "/private/tmp",
      "/private/var",
      "/private/var/db",
      "/private/var/run",
      "/sbin",
      "/tmp",
      "/usr",
      "/usr/local",
      "/usr/local/bin",
      "/usr/local/lib",
      "/usr/local/share",
      "/var",
      "/Volumes",
  };
  return roots;
}

// macOS folders a removal path may neither be nor lie inside.
const std::vector<std::string_view>& MacForbiddenRemovalTrees() {
  static const std::vector<std::string_view> trees = {"/Users", "/var/root", "/private/var/root", "/System"};
  return trees;
}

// Changes only A to Z, whatever the locale. Bytes of non-ASCII characters pass through unchanged.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns at least one part: an empty text gives one empty part, and "a\\b" with a doubled
// separator gives "a", "" and "b". RelativePath relies on those empty parts to find stray
// separators. The parts are views into the input, which has to outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t cut = s.find(sep);
    parts.push_back(s.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    s.remove_prefix(cut + 1);
  }
}

// --- Rules shared by several fields ---

Check SafeName(std::string_view name) {
  // The pattern allows dots in the middle, so "a..b" would match it; the second test is what
  // refuses it. These names become parts of paths.
  if (!Matches(name, SafeNamePattern()) || name.find("..") != std::string_view::npos) {
    return errors::Errorf("%q must match %s and contain no ..", name, SafeNamePattern().pattern());
  }
  return errors::Ok();
}

// Decodes the first and last character instead of looking at bytes, so that spaces outside ASCII
// count too. An end that does not decode is not treated as padding.
bool BlankOrPadded(std::string_view name) {
  if (name.empty()) return true;
  detail::Rune first = detail::DecodeFirst(name);
  detail::Rune last = detail::DecodeLast(name);
  return (first.valid && detail::IsSpace(first.value)) || (last.valid && detail::IsSpace(last.value));
}

// The pattern may be null: trust key ids have no set form and are checked only for padding and
// duplicates. An empty list passes, so a caller that needs an entry has to test for that itself.
Check Names(const std::vector<std::string>& names, std::string_view kind, const RE2* pattern) {
  for (auto it = names.begin(); it != names.end(); ++it) {
    if (BlankOrPadded(*it)) return errors::Errorf("%s %q is blank or padded", kind, *it);
    if (pattern != nullptr && !Matches(*it, *pattern)) {
      return errors::Errorf("%s %q must match %s", kind, *it, pattern->pattern());
    }
    // Searches only the entries before the current one. The first occurrence passes and the second
    // is reported, and an entry never matches itself.
    if (std::find(names.begin(), it, *it) != it) return errors::Errorf("duplicate %s %q", kind, *it);
  }
  return errors::Ok();
}

// Verbs apps need at least one argument; for other apps an empty list is fine, but entries that
// are present follow the same rules.
Check Argv(const std::vector<std::string>& argv, bool required) {
  if (required && argv.empty()) return errors::New("launch argv is required");
  for (const std::string& arg : argv) {
    // A NUL would end the argument early wherever it is handled as a C string.
    if (arg.empty() || arg.find('\0') != std::string::npos) {
      return errors::New("launch argv entries must be non-empty and free of NUL");
    }
  }
  return errors::Ok();
}

// Each protected key must be declared among the status extras and hold an absolute path, because
// the value reported under it names a location. The declaration is looked up first, so the type
// test below always has an entry to read.
Check Protected(const std::vector<std::string>& keys, const std::vector<StatusExtra>& extras) {
  for (const std::string& key : keys) {
    auto extra = std::find_if(extras.begin(), extras.end(), [&](const StatusExtra& e) { return e.Key == key; });
    if (extra == extras.end()) return errors::Errorf("protected status key %q is not in the status extras allowlist", key);
    if (extra->Type != ExtraAbsPath) return errors::Errorf("protected status key %q is not an absolute path extra", key);
  }
  return errors::Ok();
}

// The list may be empty or hold exactly the wanted text. The path is derived from the product's
// names, so a descriptor can choose whether to have the entry but not what it says.
Check SingleValue(const std::vector<std::string>& list, std::string_view kind, std::string_view wanted) {
  if (list.size() > 1) return errors::Errorf("at most one %s is allowed: %q", kind, wanted);
  for (const std::string& entry : list) {
    if (entry != wanted) return errors::Errorf("%s %q must be %q", kind, entry, wanted);
  }
  return errors::Ok();
}

// --- Windows ---

Check RelativePath(std::string_view path) {
  if (path.empty()) return errors::New("path is required");
  // The explicit length of 11 keeps the final NUL in the set; without it the view would stop
  // before that character. Refusing the colon rules out drive letters, and refusing the slash
  // leaves the backslash as the single separator.
  static constexpr std::string_view kReserved("/:*?\"<>|%~\0", 11);
  if (path.find_first_of(kReserved) != std::string_view::npos) {
    return errors::New("path must be relative with backslash separators and no reserved characters");
  }
  for (std::string_view segment : Split(path, '\\')) {
    // An empty segment comes from a leading, trailing or doubled backslash. It is tested first
    // because back() must not be called on an empty view. Windows drops trailing dots and spaces
    // from names, so such a segment could open a different file than the one written.
    if (segment.empty() || segment == "." || segment == ".." || segment.back() == '.' || segment.back() == ' ') {
      return errors::New("path must be clean (no empty, ., .., or trailing dot or space segments)");
    }
  }
  return errors::Ok();
}

// "Ostrevale\<product>\<binary>.exe", the extension in any letter case.
bool IsEntryPointShape(std::string_view path, std::string_view product) {
  // Exactly three segments, so the binary lies directly in the product folder. For
  // "Ostrevale\Saxel\saxel.exe" the last dot gives ".exe"; "saxel.EXE" passes too, while the first
  // two segments must match in letter case.
  std::vector<std::string_view> segments = Split(path, '\\');
  if (segments.size() != 3 || segments[0] != kManufacturer || segments[1] != product) return false;
  size_t dot = segments[2].rfind('.');
  return dot != std::string_view::npos && AsciiLower(segments[2].substr(dot)) == ".exe";
}

Check WindowsRules(const Descriptor& d, bool verbs) {
  const Windows& w = d.Windows;
  // The product name comes first because the entry point and purge path rules below build on it.
  if (auto r = SafeName(w.MSIProductName); !r) return errors::Errorf("MSI product name: %w", r.error());
  if (w.MSIManufacturer != kManufacturer) return errors::Errorf("MSI manufacturer must be %q", kManufacturer);
  if (w.AuthenticodePublisher != kPublisher) return errors::Errorf("Authenticode publisher must be %q", kPublisher);
  if (!Matches(w.UpgradeCode, UpgradeCodePattern())) return errors::New("upgrade code must be a braced upper-case GUID");
  // An app without verbs may leave the entry point empty, but one that is given is still checked
  // in full. For a verbs app an empty one goes on to RelativePath and fails as missing.
  if (!w.EntryPoint.empty() || verbs) {
    if (auto r = RelativePath(w.EntryPoint); !r) return errors::Errorf("entry point: %w", r.error());
    if (!IsEntryPointShape(w.EntryPoint, w.MSIProductName)) {
      return errors::Errorf("entry point must be %s\\%s\\<binary>.exe under Program Files", kManufacturer,
                            w.MSIProductName);
    }
  }
  if (auto r = Argv(w.LaunchArgv, verbs); !r) return r;
  // For Saxel this is "%ProgramData%\Ostrevale\Saxel". The percent signs would fail RelativePath,
  // so the purge path is compared as a whole text instead.
  const std::string purge = "%ProgramData%\\" + std::string(kManufacturer) + "\\" + w.MSIProductName;
  if (auto r = SingleValue(w.PurgePathsElevated, "purge path", purge); !r) return r;
  return Protected(w.ProtectedPathsFromStatus, d.StatusExtras);
}

// --- macOS ---

Check CleanAbsolute(std::string_view path) {
  if (path.empty()) return errors::New("path is required");
  if (path.find('\0') != std::string_view::npos) return errors::New("path contains NUL");
  if (path.front() != '/') return errors::New("path must be absolute");
  // A path is accepted only if cleaning leaves it unchanged: "/a/../b" would become "/b" and is
  // refused. The functions that follow can therefore split on "/" without handling dots or doubled
  // separators.
  if (pathclean::Clean(path) != path) return errors::New("path must be clean (no .., ., empty, or trailing segments)");
  return errors::Ok();
}

// Used for apps without verbs, whose removal lists are free. A shared folder itself is refused
// while items in it are allowed: "/usr/local/bin" fails and "/usr/local/bin/zevko" passes.
Check RemovalPath(std::string_view path) {
  if (auto r = CleanAbsolute(path); !r) return r;
  // macOS volumes usually ignore letter case, so "/applications" names the same folder as
  // "/Applications" and must be refused too.
  const std::string lower = AsciiLower(path);
  for (std::string_view root : MacForbiddenRemovalRoots()) {
    if (lower == AsciiLower(root)) return errors::New("path is a protected system root");
  }
  for (std::string_view tree : MacForbiddenRemovalTrees()) {
    std::string t = AsciiLower(tree);
    if (!t.empty() && t.back() == '/') t.pop_back();
    // The added slash keeps the match to whole path parts: "/Users/x" lies inside "/Users", but
    // "/UsersData" does not.
    if (lower == t || lower.starts_with(t + "/")) return errors::New("path is inside a protected tree");
  }
  return errors::Ok();
}

// The path is clean already, so its parent is the text before the last "/".
bool IsApplicationBundlePath(std::string_view path) {
  size_t slash = path.rfind('/');
  // A slash at position 0 means the parent is the root; substr(0, 0) would give an empty text
  // instead.
  std::string_view parent = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  std::string_view last = path.substr(slash + 1);
  // The last part must be longer than ".app", so a bundle without a name is refused. Requiring
  // this exact parent excludes bundles in subfolders.
  return parent == "/Applications" && path.ends_with(".app") && last.size() > 4;
}

// Exactly one part may follow the MacOS folder. For Saxel the rest is "saxel"; an empty rest or
// one with a further slash fails.
bool IsBundleExecutable(std::string_view entry, std::string_view app_path) {
  const std::string prefix = std::string(app_path) + "/Contents/MacOS/";
  if (!entry.starts_with(prefix)) return false;
  std::string_view rest = entry.substr(prefix.size());
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

Check MacRules(const Descriptor& d, bool verbs) {
  const Mac& m = d.Mac;
  // Package and bundle id are both derived from the app id, as in "com.ostrevale.saxel", so
  // neither can vary alone.
  const std::string identifier = std::string(kIdentifierPrefix) + d.AppID;
  if (m.PkgIdentifier != identifier) return errors::Errorf("pkg identifier must be %s%s", kIdentifierPrefix, d.AppID);
  if (m.InstallerChain != kApprovedChain) {
    return errors::New("installer chain is not the approved Ostrevale Developer ID chain");
  }
  if (m.TeamID != kTeamID) return errors::New("team id is not the approved Ostrevale team");
  if (m.AppBundleID != identifier) return errors::Errorf("app bundle id must be %s%s", kIdentifierPrefix, d.AppID);
  if (auto r = CleanAbsolute(m.AppPath); !r) return errors::Errorf("app path: %w", r.error());
  // Depends on the check before it: only a clean absolute path is sure to contain the slash that
  // the function splits on.
  if (!IsApplicationBundlePath(m.AppPath)) return errors::New("app path must be /Applications/<name>.app");
  if (!m.EntryPoint.empty() || verbs) {
    if (auto r = CleanAbsolute(m.EntryPoint); !r) return errors::Errorf("entry point: %w", r.error());
    if (!IsBundleExecutable(m.EntryPoint, m.AppPath)) {
      return errors::New("entry point must be <app path>/Contents/MacOS/<binary>");
    }
  }
  if (auto r = Argv(m.LaunchArgv, verbs); !r) return r;
  // For verbs apps the paths follow from the display name, and each list holds at most the one
  // derived path. AppPath is settled first because the removal rule uses it as the wanted value.
  if (verbs) {
    const std::string app_path = "/Applications/" + d.DisplayName + ".app";
    if (m.AppPath != app_path) return errors::Errorf("app path must be %q", app_path);
    if (auto r = SingleValue(m.RemovePathsElevated, "removal path", m.AppPath); !r) return r;
    if (auto r = SingleValue(m.PurgePathsElevated, "purge path", "/Library/Application Support/" + d.DisplayName); !r) {
      return r;
    }
  } else {
    // Here the lists may have any length, so each path is judged by RemovalPath instead of being
    // compared with one expected text.
    for (const auto* list : {&m.RemovePathsElevated, &m.PurgePathsElevated}) {
      for (const std::string& path : *list) {
        if (auto r = RemovalPath(path); !r) return errors::Errorf("removal path %q: %w", path, r.error());
      }
    }
  }
  return Protected(m.ProtectedPathsFromStatus, d.StatusExtras);
}

// --- The whole descriptor ---

Check Rules(const Descriptor& d) {
  if (!Matches(d.AppID, AppIDPattern())) return errors::New("app id must match ^[a-z][a-z0-9-]{1,30}[a-z0-9]$");
  if (auto r = SafeName(d.DisplayName); !r) return errors::Errorf("display name: %w", r.error());
  if (d.LifecycleKind == LifecycleZevkoDaemon) {
    if (d.AppID != "zevko") return errors::New("only zevko uses the zevko-daemon lifecycle");
  } else if (d.LifecycleKind != LifecycleVerbsV1) {
    return errors::Errorf("unknown lifecycle kind %q", d.LifecycleKind);
  }
  // From here on this flag selects the stricter rules: required entry points and arguments,
  // derived Mac paths and positive timeouts.
  const bool verbs = d.LifecycleKind == LifecycleVerbsV1;

  if (auto r = Names(d.TrustKeyIDs, "trust key id", nullptr); !r) return r;
  // Names accepts an empty list, so this needs its own test. Staging keys have no such test and
  // may be absent.
  if (d.TrustKeyIDs.empty()) return errors::New("at least one trust key id is required");
  if (auto r = Names(d.StagingTrustKeyIDs, "staging trust key id", nullptr); !r) return r;
  // The two sets must not overlap, since a key in both would make the choice of keys by channel
  // meaningless.
  for (const std::string& id : d.StagingTrustKeyIDs) {
    if (std::find(d.TrustKeyIDs.begin(), d.TrustKeyIDs.end(), id) != d.TrustKeyIDs.end()) {
      return errors::Errorf("trust key id %q is both a staging and a production key", id);
    }
  }
  if (!d.MinimumVersion.empty()) {
    // Comparing the version with itself is a way to parse it: the order is ignored and only the
    // error for a malformed version matters. An empty version means that there is no minimum.
    if (auto r = semver::Compare(d.MinimumVersion, d.MinimumVersion); !r) {
      return errors::Errorf("minimum version: %w", r.error());
    }
  }

  // Duplicate keys are refused here, so the lookup in Protected finds the one declaration for a
  // key.
  if (auto r = Names(d.StatusExtraKeys(), "status extra", &StatusKeyPattern()); !r) return r;
  for (const StatusExtra& extra : d.StatusExtras) {
    if (extra.Type != ExtraToken && extra.Type != ExtraRFC3339 && extra.Type != ExtraAbsPath) {
      return errors::Errorf("status extra %q has no known value type (%q)", extra.Key, extra.Type);
    }
  }

  if (verbs) {
    // Only verbs apps need limits, and each must be above zero. Zevko's limits are 0 and are not
    // looked at. The list pairs each limit with its name for the message, so a new timeout has to
    // be added to it to be checked.
    const Timeouts& t = d.Timeouts;
    const std::pair<std::chrono::nanoseconds, const char*> limits[] = {
        {t.Version, "version"}, {t.Status, "status"}, {t.UpdatePreflight, "update preflight"},
        {t.Uninstall, "uninstall"}, {t.Start, "start"}};
    for (const auto& [limit, name] : limits) {
      if (limit <= std::chrono::nanoseconds(0)) return errors::Errorf("%s timeout must be positive", name);
    }
  }

  // The shared fields are checked by now, and both platform rules build on them: the app id, the
  // display name and the status extras. The prefix tells which platform failed, as both use
  // messages such as "entry point".
  if (auto r = MacRules(d, verbs); !r) return errors::Errorf("mac: %w", r.error());
  if (auto r = WindowsRules(d, verbs); !r) return errors::Errorf("windows: %w", r.error());
  return errors::Ok();
}

}  // namespace

// Puts the app id in front of the first failure, so a wrong team id on corvinel reads:
// appdescriptor: "corvinel": mac: team id is not the approved Ostrevale team. Later faults show up
// only after the first is corrected.
errors::Result<void> Validate(const Descriptor& descriptor) {
  if (auto r = Rules(descriptor); !r) return errors::Errorf("appdescriptor: %q: %w", descriptor.AppID, r.error());
  return errors::Ok();
}

}  // namespace appdescriptor
