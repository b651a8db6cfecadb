/*
 * Checks the parts of the probe that need no real installation: Windows path rules, the
 * environment given to PowerShell, the script's text and the order of decisions in Check. The
 * first three are compared with fixed results. For the last, a table sets up a probe per case from
 * lambdas and FakeRegistry, which write their calls into one shared list, so a case proves both
 * the answer and which of the registry and the verifier were asked on the way.
 */
#include "appupdate/eligibility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appupdate/windowspath.h"
#include "appupdate/windowsprocesses.h"

namespace appupdate {
namespace {

// Joining gives backslashes while cleaning gives forward slashes, so the two results cannot be
// compared as plain strings. A ".." at the root is dropped, and an empty path cleans to ".".
TEST(WindowsPath, JoinCleanAndCompareAsWindowsDoes) {
  EXPECT_EQ(windowsJoin({"C:\\Program Files", "Ostrevale", "Quorvantide"}), "C:\\Program Files\\Ostrevale\\Quorvantide");
  EXPECT_EQ(windowsJoin({"C:/Program Files/", "/Ostrevale", "Quorvantide.exe"}),
            "C:\\Program Files\\Ostrevale\\Quorvantide.exe");
  EXPECT_EQ(windowsClean("C:\\Program Files\\\\Ostrevale\\.\\Quorvantide\\"), "C:/Program Files/Ostrevale/Quorvantide");
  EXPECT_EQ(windowsClean("C:\\a\\b\\..\\c"), "C:/a/c");
  EXPECT_EQ(windowsClean("\\..\\a"), "/a");
  EXPECT_EQ(windowsClean(""), ".");

  // Comparison works on the text alone: "Other\\.." cancels out without that folder existing,
  // whereas the short name PROGRA~1 is not resolved and so counts as a different folder.
  const std::string official = "C:\\Program Files\\Ostrevale\\Quorvantide\\Quorvantide.exe";
  struct Case {
    std::string other;
    bool same;
  } cases[] = {
      {"C:\\Program Files\\Ostrevale\\Quorvantide\\Quorvantide.exe", true},
      {"c:\\PROGRAM FILES\\ostrevale\\QUORVANTIDE\\quorvantide.EXE", true},
      {"C:\\Program Files\\\\Ostrevale\\Quorvantide\\Quorvantide.exe", true},
      {"C:/Program Files/Ostrevale/Quorvantide/Quorvantide.exe", true},
      {"C:\\Program Files\\Ostrevale\\Other\\..\\Quorvantide\\Quorvantide.exe", true},
      {"C:\\Program Files (x86)\\Ostrevale\\Quorvantide\\Quorvantide.exe", false},
      {"D:\\Program Files\\Ostrevale\\Quorvantide\\Quorvantide.exe", false},
      {"C:\\PROGRA~1\\Ostrevale\\Quorvantide\\Quorvantide.exe", false},
      {"C:\\Program Files\\Ostrevale\\Quorvantide\\Quorvantide.exe.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameWindowsPath(official, c.other), c.same) << c.other;

  // Simple case folding beyond ASCII: Σ/σ/ς fold alike, ẞ (U+1E9E) folds to ß
  // by its simple mapping, while "SS" is no simple fold of ß.
  EXPECT_TRUE(sameWindowsPath("C:\\\xCE\xA3", "c:\\\xCF\x83"));
  // Final and ordinary small sigma are both lower case, so lowering the letters would keep them
  // apart; only folding makes them equal.
  EXPECT_TRUE(sameWindowsPath("C:\\\xCF\x82", "C:\\\xCF\x83"));
  // The literals are split before "e" because a hex escape takes in every hex digit that follows,
  // and "e" is one.
  EXPECT_TRUE(sameWindowsPath("C:\\Stra\xE1\xBA\x9E" "e", "C:\\stra\xC3\x9F" "e"));
  EXPECT_FALSE(sameWindowsPath("C:\\Strasse", "C:\\Stra\xC3\x9F" "e"));
  // Cyrillic letters in opposite case, two UTF-8 bytes each, so a comparison that folds ASCII
  // bytes only would fail here.
  EXPECT_TRUE(sameWindowsPath("C:\\\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", "C:\\\xD0\xBF\xD0\x90\xD0\x9F\xD0\x9A\xD0\x90"));
}

// The name is what stands before the first "=", compared whole and without regard to case. So
// "PSMODULEPATH" with no "=" is dropped as well, while "PSModulePathX=kept" has a longer name and
// "X=PSModulePath=1" merely has it in its value; both stay.
TEST(PowerShellEnvironment, DropsEveryModulePathKeepsOrderAndAppends) {
  std::vector<std::string> process = {"PATH=/usr/bin",          "PSModulePath=C:\\mods", "HOME=/home/u",
                                      "psmodulepath=C:\\lower", "PSMODULEPATH",          "PSModulePathX=kept",
                                      "NOEQUALS",               "X=PSModulePath=1"};
  EXPECT_EQ(windowsPowerShellEnvironment(process, {"QUORVANTIDE_SIGNATURE_PATH=C:\\q.exe"}),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "PSModulePathX=kept", "NOEQUALS",
                                      "X=PSModulePath=1", "QUORVANTIDE_SIGNATURE_PATH=C:\\q.exe"}));
  EXPECT_EQ(windowsPowerShellEnvironment({}, {}), std::vector<std::string>{});
}

TEST(SignatureScript, IsTheFixedText) {
  // Compared with a full copy of the text and not with its parts, so any edit to the script, even
  // to a message, has to be repeated here.
  EXPECT_EQ(windowsSignatureScript(),
            "$ErrorActionPreference = 'Stop'\n"
            "$signature = Get-AuthenticodeSignature -LiteralPath $env:QUORVANTIDE_SIGNATURE_PATH\n"
            "if ($signature.Status -ne [System.Management.Automation.SignatureStatus]::Valid) {\n"
            "  Write-Output \"Authenticode status: $($signature.Status)\"\n"
            "  exit 1\n"
            "}\n"
            "if ($null -eq $signature.SignerCertificate) {\n"
            "  Write-Output 'Signer certificate is missing'\n"
            "  exit 1\n"
            "}\n"
            "$name = $signature.SignerCertificate.GetNameInfo([System.Security.Cryptography.X509Certificates."
            "X509NameType]::SimpleName, $false)\n"
            "if (-not [string]::Equals($name, 'Ostrevale, LLC', [System.StringComparison]::Ordinal)) {\n"
            "  Write-Output \"Signer name: $name\"\n"
            "  exit 1\n"
            "}\n");
}

// Answers each call with the same prepared result and notes the upgrade code it was asked for. The
// list is borrowed, so it must outlive the registry.
class FakeRegistry final : public WindowsRegistry {
 public:
  explicit FakeRegistry(errors::Result<std::string> answer, std::vector<std::string>* calls)
      : answer_(std::move(answer)), calls_(calls) {}
  errors::Result<std::string> InstallPath(std::string_view upgradeCode) override {
    calls_->push_back("registry " + std::string(upgradeCode));
    return answer_;
  }

 private:
  errors::Result<std::string> answer_;
  std::vector<std::string>* calls_;
};

// Each row holds the whole input of one Check. A row whose later parts would succeed shows that
// the earlier refusal alone decides, and an empty call list shows that neither registry nor
// verifier was reached.
TEST(WindowsProbeCheck, DecidesInOrder) {
  const std::string pf = "C:\\Program Files";
  const std::string exe = "C:\\Program Files\\Ostrevale\\Quorvantide\\Quorvantide.exe";
  const std::string folder = "C:\\Program Files\\Ostrevale\\Quorvantide";
  const errors::Error fail = errors::New("fails");
  using R = errors::Result<std::string>;
  struct Case {
    const char* name;
    // False leaves that part of the probe unset, which differs from a part that is there and
    // returns an error: a missing verifier gives "unavailable", a failing one "identity-mismatch".
    bool executablePart, programFilesPart, registryPart, verifierPart;
    R executable, programFiles, registered;
    bool verifies;
    EligibilityResult want;
    std::vector<std::string> calls;
  };
  const std::string reg = "registry {6B2D9E41-C835-4A07-9F5C-13E8A2D7B0C4}";
  // The verifier receives the executable's path as the probe reported it, not a cleaned form; the
  // row with the doubled separator therefore expects its own text here.
  const std::string ver = "verify " + exe;
  Case cases[] = {
      {"no executable part", false, true, true, true, exe, pf, folder, true, {false, "unavailable", ""}, {}},
      {"no program files part", true, false, true, true, exe, pf, folder, true, {false, "unavailable", ""}, {}},
      {"no registry", true, true, false, true, exe, pf, folder, true, {false, "unavailable", ""}, {}},
      {"executable fails", true, true, true, true, R(fail), pf, folder, true, {false, "unavailable", ""}, {}},
      {"program files fails", true, true, true, true, exe, R(fail), folder, true, {false, "unavailable", ""}, {}},
      {"program files empty", true, true, true, true, exe, "", folder, true, {false, "unavailable", ""}, {}},
      {"32-bit folder", true, true, true, true, "C:\\Program Files (x86)\\Ostrevale\\Quorvantide\\Quorvantide.exe", pf,
       folder, true, {false, "unsupported-location", ""}, {}},
      {"elsewhere, registry not asked", true, true, true, true, "C:\\Users\\u\\Quorvantide.exe", pf, R(fail), false,
       {false, "unsupported-location", ""}, {}},
      {"case and doubled separator", true, true, true, true,
       "c:\\program files\\\\OSTREVALE\\Quorvantide\\quorvantide.exe", pf, folder, true,
       {true, "eligible", folder}, {reg, "verify c:\\program files\\\\OSTREVALE\\Quorvantide\\quorvantide.exe"}},
      {"registry fails", true, true, true, true, exe, pf, R(fail), true, {false, "identity-mismatch", ""}, {reg}},
      {"other location", true, true, true, true, exe, pf, "D:\\Quorvantide", true, {false, "identity-mismatch", ""},
       {reg}},
      {"location with trailing backslash, other case", true, true, true, true, exe, pf,
       "C:\\PROGRAM FILES\\Ostrevale\\Quorvantide\\", true, {true, "eligible", folder}, {reg, ver}},
      {"no verifier", true, true, true, false, exe, pf, folder, true, {false, "unavailable", ""}, {reg}},
      {"verifier fails", true, true, true, true, exe, pf, folder, false, {false, "identity-mismatch", ""}, {reg, ver}},
      {"eligible", true, true, true, true, exe, pf, folder, true, {true, "eligible", folder}, {reg, ver}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    // Paths is left at its default, so these cases run under Windows' rules on any host.
    WindowsProbe probe;
    // The lambdas hold references to the row and to the call list, which is sound because the
    // probe lives for one round of the loop only and is declared after the list.
    if (c.executablePart) probe.Executable = [&] { return c.executable; };
    if (c.programFilesPart) probe.ProgramFiles = [&] { return c.programFiles; };
    if (c.registryPart) probe.Registry = std::make_shared<FakeRegistry>(c.registered, &calls);
    if (c.verifierPart) {
      probe.VerifyExecutable = [&](const context::Context&, const std::string& path) -> errors::Result<void> {
        calls.push_back("verify " + path);
        if (!c.verifies) return errors::New("bad signature");
        return errors::Ok();
      };
    }
    EXPECT_EQ(probe.Check(context::Context::Background()), c.want) << c.name;
    // The lists are compared in order, so a verifier asked before the registry would fail the test
    // even with the right answer.
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace appupdate
