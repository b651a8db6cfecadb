// The choice of release and the manifest checks, on records built here.
#include <gtest/gtest.h>

#include "appupdate/release.h"
#include "semver/semver.h"

namespace appupdate {
namespace {

// The version doubles as the boundary value in the compatibility tests, which place rules exactly
// at 10.0.22631 and one step to either side.
const Platform kWorkstation{"windows", "amd64", "workstation", "10.0.22631"};
// 64 hex digits stand for the 32 bytes that validateCandidate asks for after the prefix.
const std::string kDigest = "sha256:" + std::string(64, 'a');
// 128 digits give the 64 bytes required of a signature.
const std::string kSignature(128, 'b');

// A sound candidate of the workstation platform; edit changes it.
Candidate Sound(std::string version, const std::function<void(Candidate&)>& edit = {}) {
  Candidate c;
  // The URL ends in a slash followed by the artifact key set below, and the digest is the same
  // constant in both places. Changing one side alone makes the artifact check fail.
  c.Release = {version, "windows", "amd64", "https://releases.example/objects/" + std::string(64, 'a'), kDigest,
               kSignature};
  c.Manifest.SchemaVersion = 1;
  c.Manifest.App = "quorvantide";
  c.Manifest.Version = version;
  c.Manifest.OS = "windows";
  c.Manifest.Arch = "amd64";
  // The empty variant and maximum set no limit, and 10.0.17763 lies below the workstation's
  // 10.0.22631, so the unedited candidate is compatible.
  c.Manifest.Compatibility = {{"", "10.0.17763", ""}};
  c.Manifest.ReleaseNotesURL = "https://www.ostrevale.com/notes/" + version;
  c.Manifest.SourceCommit = "0123456789abcdef0123456789abcdef01234567";
  c.Manifest.Size = 4096;
  c.Manifest.PublishedAt = "2026-01-02T03:04:05Z";
  c.Manifest.Artifacts = {{"bundle", "msi", "objects/" + std::string(64, 'a'), kDigest}};
  // The edit runs last so that it can override any field. An edit that changes a value held by
  // both feed and manifest has to set both, or the record fails as a disagreement instead.
  if (edit) edit(c);
  return c;
}

TEST(SelectLatestCompatibleTest, Choice) {
  // Feed and manifest change together, so the record stays consistent and is passed over for its
  // platform alone.
  auto other_arch = [](Candidate& c) { c.Release.Arch = c.Manifest.Arch = "arm64"; };
  auto http_notes = [](Candidate& c) { c.Manifest.ReleaseNotesURL = "http://www.ostrevale.com/notes"; };
  // The minimum 11.0.0 is above 10.0.22631, so this candidate is well formed but not admitted.
  auto incompatible = [](Candidate& c) { c.Manifest.Compatibility = {{"", "11.0.0", ""}}; };
  struct Case {
    std::string name;
    std::string installed;
    std::vector<Candidate> candidates;
    std::string want_version;  // empty: nothing offered
    std::string want_error;    // empty: no error
  };
  // In the first case both 1.6.0 entries outrank 1.5.0, yet each holds a hyphen, one as a
  // pre-release and one in build metadata, so 1.5.0 wins. The cases with http_notes show when an
  // error is hidden: one sound candidate is enough, even an incompatible one, while a candidate of
  // another architecture is skipped before validation and does not count.
  std::vector<Case> cases = {
      {"hyphen anywhere excludes", "1.4.0",
       {Sound("1.5.0"), Sound("1.6.0-rc.1"), Sound("1.6.0+build-7")}, "1.5.0", ""},
      {"greatest wins", "1.4.0", {Sound("1.5.0"), Sound("1.7.0"), Sound("1.6.0")}, "1.7.0", ""},
      {"earliest of equal precedence stays", "1.4.0", {Sound("1.5.0+a"), Sound("1.5.0+b")}, "1.5.0+a", ""},
      {"installed is not newer", "1.5.0", {Sound("1.5.0")}, "", ""},
      {"older only", "1.5.0", {Sound("1.4.9")}, "", ""},
      {"another architecture only", "1.4.0", {Sound("1.5.0", other_arch)}, "", ""},
      {"only platform candidate invalid", "1.4.0", {Sound("1.5.0", http_notes)}, "",
       "appupdate: invalid release-notes URL"},
      {"invalid ignored beside a sound incompatible one", "1.4.0",
       {Sound("1.5.0", http_notes), Sound("1.6.0", incompatible)}, "", ""},
      {"invalid ignored beside a sound one", "1.4.0", {Sound("1.6.0", http_notes), Sound("1.5.0")}, "1.5.0", ""},
      {"last invalid error is returned", "1.4.0",
       {Sound("1.5.0", http_notes), Sound("1.6.0", [](Candidate& c) { c.Manifest.Size = 0; })}, "",
       "appupdate: invalid release publication data"},
      {"invalid feed version", "1.4.0",
       {Sound("1.5", [](Candidate& c) { c.Release.Version = c.Manifest.Version = "1.5"; })}, "",
       "appupdate: invalid release version: "},
      {"another architecture does not count as a match", "1.4.0",
       {Sound("1.5.0", other_arch), Sound("1.6.0", http_notes)}, "", "appupdate: invalid release-notes URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SelectLatestCompatible(c.installed, c.candidates, kWorkstation);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      // Only the start is compared, because an invalid version error carries the text of its cause
      // after the prefix.
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // The flag and the version must agree: with nothing offered the release is default-built, so
    // its Version is empty and the flag false.
    EXPECT_EQ(got->second, !c.want_version.empty());
    EXPECT_EQ(got->first.Version, c.want_version);
  }
}

// Comparing the whole struct catches a field that validateCandidate forgets to copy. Version, URL,
// digest and signature come from the feed, while size and notes URL come from the manifest and the
// kind from its bundle.
TEST(SelectLatestCompatibleTest, OfferCarriesFeedAndManifestFields) {
  auto got = SelectLatestCompatible("1.4.0", {Sound("1.5.0")}, kWorkstation);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->second);
  ResolvedRelease want;
  want.Version = "1.5.0";
  // Written out in full rather than built from the helpers, so the expected values do not depend
  // on the expressions used in Sound.
  want.URL = "https://releases.example/objects/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  want.Digest = "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  want.Signature = kSignature;
  want.Kind = "msi";
  want.Size = 4096;
  want.ReleaseNotesURL = "https://www.ostrevale.com/notes/1.5.0";
  EXPECT_EQ(got->first, want);
}

TEST(SelectLatestCompatibleTest, RefusesBeforeTheWalk) {
  struct Case {
    std::string installed;
    Platform platform;
    std::string want;
  };
  // Each row spoils one argument. "1.4" and "10.0" lack the third number that a semantic version
  // needs, and the three rows between leave out one required platform field each.
  std::vector<Case> cases = {
      {"1.4", kWorkstation, "appupdate: invalid installed version: "},
      {"1.4.0", {"", "amd64", "workstation", "10.0.1"}, "appupdate: incomplete platform identity"},
      {"1.4.0", {"windows", "", "workstation", "10.0.1"}, "appupdate: incomplete platform identity"},
      {"1.4.0", {"windows", "amd64", "workstation", ""}, "appupdate: incomplete platform identity"},
      {"1.4.0", {"windows", "amd64", "workstation", "10.0"}, "appupdate: invalid operating-system version: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A sound candidate is passed along, so the error has to come from the arguments and not from
    // the record.
    auto got = SelectLatestCompatible(c.installed, {Sound("1.5.0")}, c.platform);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
  // The cause stays attached.
  auto got = SelectLatestCompatible("1.4.0", {}, {"windows", "amd64", "", "10.0.99999999999999999999"});
  // The platform has an empty variant, which is not refused as incomplete, so the call gets as far
  // as the version check. Its last number is larger than 64 bits can hold, and with no candidates
  // the error can only come from before the walk.
  ASSERT_FALSE(got);
  // This holds because the message is built with %w, which keeps the original error reachable for
  // errors::Is.
  EXPECT_TRUE(errors::Is(got.error(), semver::ErrRange));
}

// Each edit breaks a sound candidate in one respect, and the expected message names the check that
// must stop it. Since several checks share a message, the case name tells which condition is
// meant.
TEST(ValidateCandidateTest, ChecksInOrder) {
  // Used on both feed and manifest, so the equality check passes and the lower-case check is the
  // one that refuses it.
  const std::string upper_digest = "sha256:" + std::string(64, 'A');
  struct Case {
    std::string name;
    std::function<void(Candidate&)> edit;
    std::string want;  // empty: compatible
  };
  // Some edits are chosen to get past earlier checks. The manifest OS is changed while the feed's
  // stays, so the platform test passes and the disagreement is found. The URL case ends in
  // "xobjects/..." and so contains the full key, failing only for want of the slash. The 126-digit
  // signature is valid hex but one byte short. Two bundles and none both fail the count, and an
  // extra artifact of another role is not examined at all.
  std::vector<Case> cases = {
      {"schema version", [](Candidate& c) { c.Manifest.SchemaVersion = 2; },
       "appupdate: release manifest disagrees with feed"},
      {"app", [](Candidate& c) { c.Manifest.App = "zevko"; }, "appupdate: release manifest disagrees with feed"},
      {"version", [](Candidate& c) { c.Manifest.Version = "1.5.1"; },
       "appupdate: release manifest disagrees with feed"},
      {"manifest os", [](Candidate& c) { c.Manifest.OS = "linux"; },
       "appupdate: release manifest disagrees with feed"},
      {"notes over http", [](Candidate& c) { c.Manifest.ReleaseNotesURL = "http://www.ostrevale.com/n"; },
       "appupdate: invalid release-notes URL"},
      {"notes without host", [](Candidate& c) { c.Manifest.ReleaseNotesURL = "https:///notes"; },
       "appupdate: invalid release-notes URL"},
      {"notes relative", [](Candidate& c) { c.Manifest.ReleaseNotesURL = "/notes"; },
       "appupdate: invalid release-notes URL"},
      {"commit upper case", [](Candidate& c) { c.Manifest.SourceCommit = "0123456789ABCDEF0123456789abcdef01234567"; },
       "appupdate: invalid source release identity"},
      {"commit short", [](Candidate& c) { c.Manifest.SourceCommit = "0123456789abcdef0123456789abcdef0123456"; },
       "appupdate: invalid source release identity"},
      {"published date", [](Candidate& c) { c.Manifest.PublishedAt = "2026-02-30T00:00:00Z"; },
       "appupdate: invalid release publication data"},
      {"size zero", [](Candidate& c) { c.Manifest.Size = 0; }, "appupdate: invalid release publication data"},
      {"two bundles",
       [](Candidate& c) { c.Manifest.Artifacts.push_back(c.Manifest.Artifacts[0]); },
       "appupdate: release artifact disagrees with feed"},
      {"no bundle", [](Candidate& c) { c.Manifest.Artifacts[0].Role = "notes"; },
       "appupdate: release artifact disagrees with feed"},
      {"kind", [](Candidate& c) { c.Manifest.Artifacts[0].Kind = "msix"; },
       "appupdate: release artifact disagrees with feed"},
      {"digest differs from feed", [](Candidate& c) { c.Manifest.Artifacts[0].SHA256 = "sha256:" + std::string(64, 'c'); },
       "appupdate: release artifact disagrees with feed"},
      {"url does not end in the key", [](Candidate& c) { c.Release.URL = "https://releases.example/x" + c.Manifest.Artifacts[0].Key; },
       "appupdate: release artifact disagrees with feed"},
      {"upper-case digest on both sides",
       [&](Candidate& c) { c.Release.SHA256 = c.Manifest.Artifacts[0].SHA256 = upper_digest; },
       "appupdate: malformed release authentication data"},
      {"signature short", [](Candidate& c) { c.Release.Signature = std::string(126, 'b'); },
       "appupdate: malformed release authentication data"},
      {"no rules", [](Candidate& c) { c.Manifest.Compatibility.clear(); },
       "appupdate: release has no compatibility rules"},
      {"other roles are ignored",
       [](Candidate& c) { c.Manifest.Artifacts.push_back({"notes", "txt", "objects/x", "sha256:x"}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly, without SelectLatestCompatible, so the error arrives unfiltered and can be
    // compared in full.
    auto got = validateCandidate(kWorkstation, Sound("1.5.0", c.edit));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->second);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Another platform is neither compatible nor an error, whatever else.
  auto other = validateCandidate(kWorkstation, Sound("1.5.0", [](Candidate& c) {
                                   c.Release.OS = "linux";
                                   // This schema version would be an error if the manifest were
                                   // checked first, so the case pins the platform test ahead of
                                   // it.
                                   c.Manifest.SchemaVersion = 9;
                                 }));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->second);
}

// The rules run against the fixed workstation, version 10.0.22631, so each expected answer follows
// from the numbers in its row.
TEST(MatchesCompatibilityTest, Rules) {
  struct Case {
    std::string name;
    std::vector<CompatibilityRule> rules;
    std::string want;  // "yes", "no" or the error
  };
  // A minimum or maximum equal to 10.0.22631 admits, while a maximum of 10.0.22630 or a minimum of
  // 10.0.22632 does not. The server rule with an empty minimum would be an error if its versions
  // were read, but the variant skips it and the next rule admits.
  std::vector<Case> cases = {
      {"minimum is inclusive", {{"", "10.0.22631", ""}}, "yes"},
      {"maximum is inclusive", {{"", "10.0.0", "10.0.22631"}}, "yes"},
      {"above the maximum", {{"", "10.0.0", "10.0.22630"}}, "no"},
      {"below the minimum", {{"", "10.0.22632", ""}}, "no"},
      {"server rule skipped on a workstation", {{"server", "10.0.0", ""}}, "no"},
      {"variant rule applies", {{"workstation", "10.0.0", ""}}, "yes"},
      {"a later rule admits", {{"server", "10.0.0", ""}, {"", "10.0.22000", ""}}, "yes"},
      {"empty minimum is an error", {{"", "", ""}}, "appupdate: invalid minimum operating-system version"},
      {"invalid minimum is an error", {{"", "10.0", ""}}, "appupdate: invalid minimum operating-system version"},
      {"invalid maximum is an error", {{"", "10.0.0", "11"}}, "appupdate: invalid maximum operating-system version"},
      {"skipped variant is not checked", {{"server", "", ""}, {"", "10.0.0", ""}}, "yes"},
      {"no rules", {}, "appupdate: release has no compatibility rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = matchesCompatibility(kWorkstation, c.rules);
    // "no" is a successful result holding false and must stay apart from an error, so both answers
    // first require a value.
    if (c.want == "yes" || c.want == "no") {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want == "yes");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(CurrentPlatformTest, SpeaksAsAWindowsWorkstation) {
  Platform p = CurrentPlatform();
  EXPECT_EQ(p.OS, "windows");
  EXPECT_EQ(p.Arch, "amd64");
  EXPECT_EQ(p.Variant, "workstation");
  // The version is not pinned to a number, only required to parse, because SelectLatestCompatible
  // refuses a platform whose version does not.
  EXPECT_TRUE(semver::Compare(p.Version, p.Version)) << p.Version;
}

}  // namespace
}  // namespace appupdate
