/*
 * Checks what the native steps pass to PowerShell and msiexec and how they read the results, with
 * no Windows needed. Encoded commands are decoded back into script and arguments, so the tests see
 * what PowerShell would see. Most step tests combine a scripted runner with a replaced
 * known-folder table, and one runs a shell script in the place of msiexec through the real runner.
 * The identity tests show which descriptors are accepted and which script, arguments and marker
 * follow from them.
 */
#include "zevkoinstall/verification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/knownfolders.h"
#include "platform/testing/knownfolders.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "seam/crypto/encoding.h"
#include "seam/strictjson/utf8.h"

namespace zevkoinstall {
namespace {

// Records each call and answers with what the test scripted.
struct ScriptedRunner final : Runner {
  // Receives the caller's context, so an answer can be that context's own error, as from a killed
  // program.
  std::function<errors::Result<std::string>(const context::Context&)> answer;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;

  errors::Result<std::string> Run(const context::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override {
    // Recorded before answering, so a failed run still shows its program and arguments.
    calls.emplace_back(program, args);
    return answer(ctx);
  }
};

errors::Result<std::string> Output(std::string text) { return text; }
// The error carries the code as a typed value, because the install step looks for an ExitError and
// not at the text.
errors::Result<std::string> Exit(int code) {
  return errors::Typed(ExitError{code}, "exit status " + std::to_string(code));
}

// The system folder at a fixed test path for the life of a test.
class SystemFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the table that was in force and answers for the system folder alone; a request for
    // another folder fails, so a test would show it.
    previous_ = platform::SetKnownFolders([](platform::KnownFolder folder) -> errors::Result<std::filesystem::path> {
      if (folder == platform::KnownFolder::kSystem) return std::filesystem::path("/machine/system");
      return errors::New("not in this test");
    });
  }
  // The table is process-wide, so leaving the fake one in place would change later tests.
  void TearDown() override { platform::SetKnownFolders(previous_); }

 private:
  platform::KnownFolderTable previous_;
};

// What PowerShell would see: the Base64 of UTF-16LE bytes, read back into
// UTF-8 (surrogate pairs joined).
std::string DecodeCommand(const std::string& encoded) {
  auto bytes = seam::crypto::DecodeBase64(encoded);
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  EXPECT_EQ(bytes->size() % 2, 0u);
  std::u32string points;
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    // Low byte first: 3D D8 gives 0xD83D. The casts keep bytes above 0x7F from being sign-extended
    // into the upper bits.
    char32_t unit = static_cast<unsigned char>((*bytes)[i]) | (static_cast<unsigned char>((*bytes)[i + 1]) << 8);
    // A low surrogate joins the code unit before it if that is a high one. For D83D DE00: 0x3D <<
    // 10 is 0xF400, DE00 - DC00 is 0x200, and 0x10000 + 0xF400 + 0x200 is 0x1F600. An unpaired
    // surrogate is kept as it is.
    if (unit >= 0xDC00 && unit <= 0xDFFF && !points.empty() && points.back() >= 0xD800 && points.back() <= 0xDBFF) {
      points.back() = 0x10000 + ((points.back() - 0xD800) << 10) + (unit - 0xDC00);
    } else {
      points.push_back(unit);
    }
  }
  std::string out;
  for (char32_t c : points) seam::strictjson::utf8::Append(out, c);
  return out;
}

// The arguments bound by the command's first lines, decoded from Base64.
struct Invocation {
  std::vector<std::string> args;
  std::string script;
};
// Walks the text from the front through the bound arguments and takes the script as what lies
// between them and the fixed tail. A wrong frame is reported as a test failure at the part that
// differs.
Invocation ReadInvocation(const std::string& text) {
  Invocation inv;
  const std::string head = "$ProgressPreference = 'SilentlyContinue'\n$__quorvantideArgs = @(";
  const std::string open = "[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";
  const std::string tail = " @__quorvantideArgs";
  EXPECT_EQ(text.substr(0, head.size()), head);
  std::size_t at = head.size();
  // One turn per argument. With none, the loop is skipped and the closing parenthesis must follow
  // at once.
  while (text.compare(at, open.size(), open) == 0) {
    at += open.size();
    // Base64 has no quote in its alphabet, so the first match is the end of this literal.
    auto end = text.find("'))", at);
    auto arg = seam::crypto::DecodeBase64(text.substr(at, end - at));
    EXPECT_TRUE(arg);
    inv.args.push_back(arg ? *arg : "");
    // Steps over the three characters of "'))", then over the comma if another argument follows.
    at = end + 3;
    if (text[at] == ',') ++at;
  }
  EXPECT_EQ(text.substr(at, 2), ")\n");
  // Compared from the end of the text, because the script before it may contain anything, even the
  // same words.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The 2 stands for ")\n". For the script "& {}" the text is at + 2 + 4 + tail.size() long, which
  // leaves a length of 4.
  inv.script = text.substr(at + 2, text.size() - tail.size() - at - 2);
  return inv;
}

TEST(PackageIdentityFor, CompiledDescriptors) {
  auto zevko = PackageIdentityFor(*appdescriptor::Lookup("zevko"));
  ASSERT_TRUE(zevko) << zevko.error().Message();
  // Equality alone would pass if both sides changed together, so a few values are also written out
  // below.
  EXPECT_EQ(*zevko, ZevkoPackageIdentity());
  EXPECT_FALSE(zevko->VerifyPackageIdentity);
  EXPECT_EQ(zevko->AuthenticodePublisher, "Ostrevale, LLC");
  EXPECT_EQ(zevko->MSIUpgradeCode, "");

  for (const char* app : {"saxel", "corvinel"}) {
    auto desc = *appdescriptor::Lookup(app);
    auto id = PackageIdentityFor(desc);
    ASSERT_TRUE(id) << app << ": " << id.error().Message();
    // The expected identity is built from the descriptor, so a field copied from the wrong place
    // fails for the app where the two differ. The package fields come from the Mac part, the MSI
    // fields from the Windows part.
    EXPECT_EQ(*id, (PackageIdentity{
                       .AppID = desc.AppID,
                       .DisplayName = desc.DisplayName,
                       .PkgIdentifier = desc.Mac.PkgIdentifier,
                       .InstallerChain = desc.Mac.InstallerChain,
                       .MSIProductName = desc.Windows.MSIProductName,
                       .MSIManufacturer = desc.Windows.MSIManufacturer,
                       .MSIUpgradeCode = desc.Windows.UpgradeCode,
                       .AuthenticodePublisher = desc.Windows.AuthenticodePublisher,
                       .VerifyPackageIdentity = true,
                   }))
        << app;
  }
}

TEST(PackageIdentityFor, RefusesWhatIsNotACompiledDescriptor) {
  struct Case {
    const char* name;
    std::function<void(appdescriptor::Descriptor&)> change;
    std::string want;
  };
  // Small changes to a compiled descriptor: each leaves it plausible, yet it no longer equals its
  // registry entry. The last case also shows that the id is quoted and escaped in the message.
  const Case cases[] = {
      {"display name changed", [](auto& d) { d.DisplayName = "Saxel Pro"; },
       "zevkoinstall: app \"saxel\" is not a compiled app descriptor"},
      {"an extra status field", [](auto& d) { d.StatusExtras.push_back({"more", "token"}); },
       "zevkoinstall: app \"saxel\" is not a compiled app descriptor"},
      {"upgrade code in other letter case",
       [](auto& d) {
         // The script compares upgrade codes without regard to case, but the descriptor must match
         // exactly. The cast is needed because tolower is undefined for negative char values.
         for (auto& c : d.Windows.UpgradeCode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
       },
       "zevkoinstall: app \"saxel\" is not a compiled app descriptor"},
      {"unknown app id", [](auto& d) { d.AppID = "sax\"el"; },
       "zevkoinstall: app \"sax\\\"el\" is not a compiled app descriptor"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so changes do not add up.
    auto desc = *appdescriptor::Lookup("saxel");
    c.change(desc);
    auto id = PackageIdentityFor(desc);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().Message(), c.want) << c.name;
  }
}

TEST(PowerShellInvocation, TextBindsEveryArgumentAndSplatsIt) {
  // b25l is Base64 for "one" and aXQncw== for "it's": the apostrophe does not reach the command
  // text, so it cannot end the literal around it.
  EXPECT_EQ(powerShellInvocationText("& { param($A, $B) $A }", {"one", "it's"}),
            "$ProgressPreference = 'SilentlyContinue'\n"
            "$__quorvantideArgs = @("
            "[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('b25l')),"
            "[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('aXQncw=='))"
            ")\n"
            "& { param($A, $B) $A } @__quorvantideArgs");
  // Without arguments the array is empty but still bound and splatted, so the frame stays the
  // same.
  EXPECT_EQ(powerShellInvocationText("& {}", {}),
            "$ProgressPreference = 'SilentlyContinue'\n$__quorvantideArgs = @()\n& {} @__quorvantideArgs");
}

TEST(PowerShellInvocation, ArgumentsAndScriptSurviveTheEncoding) {
  // Characters that could break a command line or a literal: spaces, apostrophes, typographic
  // quotes, line breaks, "$(", a backtick, an empty argument and one outside the basic plane.
  const std::vector<std::string> args = {
      "C:\\Users\\Zoë O'Neil\\pkg 1.msi", "it\u2019s \u201Aquoted\u201B", "line\nbreak\r\n", "", "\"$(calc)\"`",
      "\U0001F600 astral",
  };
  const std::string script = "& { param() } # \U0001F600 and \u00E9";
  auto inv = ReadInvocation(DecodeCommand(encodePowerShellInvocation(script, args)));
  EXPECT_EQ(inv.args, args);
  EXPECT_EQ(inv.script, script);

  // Characters outside the basic plane are surrogate pairs, little-endian.
  auto bytes = *seam::crypto::DecodeBase64(encodePowerShellInvocation("\U0001F600", {}));
  // U+1F600 is D83D DE00, stored as 3D D8 00 DE. The explicit length 4 is needed because a zero
  // byte would end the string early.
  EXPECT_NE(bytes.find(std::string("\x3D\xD8\x00\xDE", 4)), std::string::npos);
  // The command begins with "$P"; an ASCII character takes two bytes, the second one zero.
  EXPECT_EQ(bytes.substr(0, 4), std::string("$\0P\0", 4));
}

TEST(PowerShellInvocation, SingleQuotedLiteralsDoubleEveryQuoteThatEndsThem) {
  // Three apostrophes become six, and the enclosing pair makes eight. Double quotes, plain or
  // typographic, do not end a single-quoted literal and stay single.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "'it''s'"},
      {"\u2018a\u2019b\u201Ac\u201Bd", "'\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd'"},
      {"\u201Cdouble\u201D \"quotes\" stay", "'\u201Cdouble\u201D \"quotes\" stay'"},
      {"'''", "''''''''"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(powerShellSingleQuoted(in), want) << in;
}

// Each script runs its checks in the order of the table, with the case
// rule of each comparison, and ends with its marker.
TEST(VerificationScripts, ChecksInOrder) {
  struct Case {
    const char* name;
    std::string_view script;
    std::vector<std::string> fragments;
  };
  // The part both scripts share: signature first, then the database. A script that read properties
  // before checking the signature would fail the order.
  const std::vector<std::string> signature = {
      "$ErrorActionPreference = 'Stop'",
      "Get-AuthenticodeSignature -LiteralPath $Path",
      "[System.Management.Automation.SignatureStatus]::Valid) { throw 'invalid signature' }",
      "$null -eq $signature.SignerCertificate) { throw 'missing signer' }",
      "GetNameInfo([System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $false)",
      "$publisher -cne $ExpectedPublisher) { throw 'wrong publisher' }",
      "$null -eq $signature.TimeStamperCertificate) { throw 'missing timestamp' }",
      "New-Object -ComObject WindowsInstaller.Installer",
      "InvokeMember('OpenDatabase', [System.Reflection.BindingFlags]::InvokeMethod, $null, $installer, @($Path, 0))",
      "'SELECT `Value` FROM `Property` WHERE `Property` = ''' + $Name + ''''",
      "InvokeMember('Fetch'",
      "if ($null -eq $record) { return $null }",
      "InvokeMember('StringData', [System.Reflection.BindingFlags]::GetProperty, $null, $record, @(1))",
  };
  // Builds the full list for one script: opening, parameters, shared part, its own comparisons,
  // closing brace. Parameters are in the list because splatting binds the arguments by position.
  auto with = [&](std::vector<std::string> params, std::vector<std::string> rest) {
    std::vector<std::string> all = {"& {\n    param(\n"};
    for (auto& p : params) all.push_back(p);
    all.insert(all.end(), signature.begin(), signature.end());
    all.insert(all.end(), rest.begin(), rest.end());
    all.push_back("\n}");
    return all;
  };
  const Case cases[] = {
      {"zevko", ZevkoVerificationScript(),
       with({"[string]$Path,\n", "[string]$ExpectedVersion,\n", "[string]$ExpectedPublisher\n    )"},
            {"(Get-MsiProperty 'ProductName') -cne 'Zevko') { throw 'wrong product' }",
             "(Get-MsiProperty 'Manufacturer') -cne 'Ostrevale') { throw 'wrong manufacturer' }",
             "(Get-MsiProperty 'ProductVersion') -cne $ExpectedVersion) { throw 'wrong version' }",
             "Write-Output 'QUORVANTIDE_ZEVKO_MSI_VERIFIED'"})},
      {"app", AppVerificationScript(),
       with({"[string]$Path,\n", "[string]$ExpectedVersion,\n", "[string]$ExpectedPublisher,\n",
             "[string]$ExpectedProduct,\n", "[string]$ExpectedManufacturer,\n", "[string]$ExpectedUpgradeCode\n    )"},
            {"(Get-MsiProperty 'ProductName') -cne $ExpectedProduct) { throw 'wrong product' }",
             "(Get-MsiProperty 'Manufacturer') -cne $ExpectedManufacturer) { throw 'wrong manufacturer' }",
             "$ExpectedUpgradeCode -ne '' -and (Get-MsiProperty 'UpgradeCode') -ne $ExpectedUpgradeCode) "
             "{ throw 'wrong upgrade code' }",
             "(Get-MsiProperty 'ProductVersion') -cne $ExpectedVersion) { throw 'wrong version' }",
             "Write-Output 'QUORVANTIDE_APP_MSI_VERIFIED'"})},
  };
  for (const auto& c : cases) {
    // Moves past each fragment found, so the next one counts only if it comes later in the script.
    std::size_t at = 0;
    for (const auto& fragment : c.fragments) {
      auto found = c.script.find(fragment, at);
      ASSERT_NE(found, std::string_view::npos) << c.name << ": missing or out of order: " << fragment;
      at = found + fragment.size();
    }
    // The last fragment is the closing brace, so at equals the size exactly when nothing follows
    // it.
    EXPECT_EQ(at, c.script.size()) << c.name << ": the script ends with its closing brace";
    // PowerShell expands variables inside double quotes; a script without them holds no such text.
    EXPECT_EQ(c.script.find('"'), std::string_view::npos) << c.name << ": no expanding strings";
  }
  EXPECT_EQ(ZevkoVerificationScript().find("UpgradeCode"), std::string_view::npos);
}

TEST(MsiVerification, ScriptArgumentsAndMarkerByIdentity) {
  auto saxel = *PackageIdentityFor(*appdescriptor::Lookup("saxel"));
  auto no_upgrade_code = saxel;
  no_upgrade_code.MSIUpgradeCode = "";
  // A Zevko identity whose fields say otherwise still gets the fixed check.
  auto zevko = ZevkoPackageIdentity();
  // These fields would change the arguments if they were used, but the expected publisher below is
  // still the built-in one.
  zevko.AuthenticodePublisher = "Somebody Else";
  zevko.MSIProductName = "Other";
  struct Case {
    const char* name;
    PackageIdentity id;
    std::string_view script;
    std::vector<std::string> args;
    std::string_view marker;
  };
  // The app without an upgrade code still gets six arguments, the last one empty: the script takes
  // that as the sign to skip the upgrade code comparison.
  const Case cases[] = {
      {"zevko", zevko, ZevkoVerificationScript(), {"/tx/pkg 1.msi", "1.2.3", "Ostrevale, LLC"}, kZevkoVerifiedMarker},
      {"app",
       saxel,
       AppVerificationScript(),
       {"/tx/pkg 1.msi", "1.2.3", saxel.AuthenticodePublisher, saxel.MSIProductName, saxel.MSIManufacturer,
        saxel.MSIUpgradeCode},
       kAppVerifiedMarker},
      {"app without upgrade code",
       no_upgrade_code,
       AppVerificationScript(),
       {"/tx/pkg 1.msi", "1.2.3", saxel.AuthenticodePublisher, saxel.MSIProductName, saxel.MSIManufacturer, ""},
       kAppVerifiedMarker},
  };
  for (const auto& c : cases) {
    // The path contains a space, which must come back as part of one argument.
    auto v = msiVerification(c.id, "/tx/pkg 1.msi", "1.2.3");
    auto inv = ReadInvocation(DecodeCommand(v.encoded));
    EXPECT_EQ(inv.script, c.script) << c.name;
    EXPECT_EQ(inv.args, c.args) << c.name;
    EXPECT_EQ(v.marker, c.marker) << c.name;
  }
}

using VerifyNativePackage = SystemFolderTest;

TEST_F(VerifyNativePackage, PassesOnlyOnExactlyTheMarker) {
  struct Case {
    const char* name;
    errors::Result<std::string> answer;
    bool pass;
  };
  const std::string marker(kAppVerifiedMarker);
  // White space around the marker is accepted, since PowerShell ends its output with a line break.
  // Other text, a second marker, the Zevko marker or another letter case fails, and so does a run
  // that ended with a nonzero exit.
  const Case cases[] = {
      {"marker", Output(marker), true},
      {"marker with line end", Output(marker + "\r\n"), true},
      {"blank lines around", Output("\r\n\n  " + marker + "\n\n"), true},
      {"a warning besides", Output("WARNING: slow\n" + marker + "\n"), false},
      {"a second line", Output(marker + "\n" + marker + "\n"), false},
      {"nothing", Output(""), false},
      {"the other marker", Output(std::string(kZevkoVerifiedMarker)), false},
      {"marker in other case", Output("quorvantide_app_msi_verified"), false},
      {"marker but a nonzero exit", Exit(1), false},
  };
  auto id = *PackageIdentityFor(*appdescriptor::Lookup("saxel"));
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.answer = [&](const context::Context&) { return c.answer; };
    auto ok = verifyNativePackageFor(context::Context::Background(), runner, id, "/tx/p.msi", "1.0.0");
    EXPECT_EQ(bool(ok), c.pass) << c.name;
    if (!ok) {
      // One message for the failed cases: the caller does not learn from it which check refused
      // the package.
      EXPECT_EQ(ok.error().Message(), "zevkoinstall: Saxel MSI identity or signature verification failed") << c.name;
    }
    // Exactly one run, also after a failure: the check is not repeated.
    ASSERT_EQ(runner.calls.size(), 1u) << c.name;
    EXPECT_EQ(runner.calls[0].first, "/machine/system/WindowsPowerShell/v1.0/powershell.exe");
    // Compared with a freshly built command, which works because the same identity, path and
    // version give the same text.
    EXPECT_EQ(runner.calls[0].second,
              (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                                        msiVerification(id, "/tx/p.msi", "1.0.0").encoded}));
  }
}

TEST_F(VerifyNativePackage, AKilledCheckFailsAsAFailedVerificationNamingZevko) {
  ScriptedRunner runner;
  // Stands for a runner whose program was killed: it gives back the error of the ended context.
  runner.answer = [](const context::Context& ctx) -> errors::Result<std::string> { return ctx.Err().error(); };
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  auto ok = verifyNativePackageFor(ctx, runner, ZevkoPackageIdentity(), "/tx/p.msi", "1.0.0");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "zevkoinstall: Zevko MSI identity or signature verification failed");
  // The check replaces the cause with its own message, unlike the install step, where an ended
  // context stays recognizable.
  EXPECT_FALSE(errors::Is(ok.error(), context::Canceled));
}

using InstallNativePackage = SystemFolderTest;

TEST_F(InstallNativePackage, ExitCodes) {
  struct Case {
    const char* name;
    const char* app;
    errors::Result<std::string> answer;
    std::string want;  // empty: success
  };
  // Only 1602 is a cancel. The restart codes 3010 and 1641 count as failures here, and a program
  // that could not start gets the same message as a failed installation.
  const Case cases[] = {
      {"installed", "zevko", Output("anything"), ""},
      {"canceled", "zevko", Exit(1602), "zevkoinstall: Zevko installer was canceled"},
      {"fatal error", "zevko", Exit(1603), "zevkoinstall: Zevko MSI installation failed"},
      {"restart required", "saxel", Exit(3010), "zevkoinstall: Saxel MSI installation failed"},
      {"restart started", "corvinel", Exit(1641), "zevkoinstall: Corvinel MSI installation failed"},
      {"another install runs", "zevko", Exit(1618), "zevkoinstall: Zevko MSI installation failed"},
      {"could not start", "saxel", errors::Result<std::string>(errors::New("start: no such file")),
       "zevkoinstall: Saxel MSI installation failed"},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.answer = [&](const context::Context&) { return c.answer; };
    auto id = *PackageIdentityFor(*appdescriptor::Lookup(c.app));
    auto ok = installNativePackageFor(context::Context::Background(), runner, id, "/tx/p 1.msi");
    ASSERT_EQ(runner.calls.size(), 1u) << c.name;
    EXPECT_EQ(runner.calls[0].first, "/machine/system/msiexec.exe") << c.name;
    // The path with a space is passed as one argument, without quotes added around it.
    EXPECT_EQ(runner.calls[0].second, (std::vector<std::string>{"/i", "/tx/p 1.msi"})) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(ok) << c.name;
      continue;
    }
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error().Message(), c.want) << c.name;
    // Checked in both directions: the cancel case must give the ErrUserCanceled value itself, and
    // the other failures must not equal it.
    EXPECT_EQ(ok.error() == ErrUserCanceled, c.want == ErrUserCanceled.Message()) << c.name;
  }
}

TEST_F(InstallNativePackage, AnEndedContextIsNeverTakenForACancel) {
  for (bool deadline : {false, true}) {
    // A timeout of zero has run out from the start, while the other context has to be canceled by
    // hand.
    auto [ctx, cancel] = deadline ? context::WithTimeout(context::Context::Background(), context::Duration(0))
                                  : context::WithCancel(context::Context::Background());
    if (!deadline) cancel();
    ScriptedRunner runner;
    // The code of a user's cancel, given although the context has ended: the worst case for
    // telling the two apart.
    runner.answer = [](const context::Context&) { return Exit(1602); };
    auto ok = installNativePackageFor(ctx, runner, ZevkoPackageIdentity(), "/tx/p.msi");
    ASSERT_FALSE(ok);
    // The context's own error must come through, so that a caller can tell a timeout from a
    // cancellation.
    EXPECT_TRUE(errors::Is(ok.error(), deadline ? context::DeadlineExceeded : context::Canceled)) << deadline;
    EXPECT_FALSE(errors::Is(ok.error(), ErrUserCanceled));
  }
}

// A real program in the system folder's place of msiexec, run by the
// program's own Runner: it records its arguments and exits with the
// Windows code modulo 256, as our stand-ins do.
TEST(InstallNativePackageProcess, ExitCodesOfARealStandIn) {
  platform::testing::TempDir system;
  platform::testing::ScopedKnownFolders folders(
      [&](platform::KnownFolder) -> errors::Result<std::filesystem::path> { return system.path(); });
  // Writes its arguments in brackets to a file and takes its exit code from another. For "hang" it
  // uses exec, so sleep replaces the shell and killing the started process ends it too.
  system.Write("msiexec.exe",
               "#!/bin/sh\n"
               "printf '[%s]' \"$@\" > \"$(dirname \"$0\")/args\"\n"
               "read code < \"$(dirname \"$0\")/code\"\n"
               "if [ \"$code\" = hang ]; then exec sleep 30; fi\n"
               "exit $code\n");
  // The runner starts the file directly, so it must be executable.
  std::filesystem::permissions(system / "msiexec.exe", std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    int code;       // the Windows exit code
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"installed", 0, ""},
      {"canceled", 1602, ErrUserCanceled.Message()},
      {"fatal error", 1603, "zevkoinstall: Zevko MSI installation failed"},
      {"another install runs", 1618, "zevkoinstall: Zevko MSI installation failed"},
      {"restart required", 3010, "zevkoinstall: Zevko MSI installation failed"},
  };
  ExecRunner runner;
  for (const auto& c : cases) {
    // An exit status on Linux has eight bits: modulo 256, 1602 becomes 66, 1603 becomes 67, 1618
    // becomes 82 and 3010 becomes 194. The cancel case passes only if the runner turns 66 back
    // into 1602.
    system.Write("code", std::to_string(platform::StatusForWindowsExitCode(c.code)) + "\n");
    auto ok = installNativePackageFor(context::Context::Background(), runner, ZevkoPackageIdentity(),
                                      "/tx/it's a package.msi");
    // One pair of brackets per argument shows that the apostrophe and the spaces did not split the
    // path or pass through a shell.
    EXPECT_EQ(system.Read("args"), "[/i][/tx/it's a package.msi]") << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << ok.error().Message();
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error().Message(), c.want) << c.name;
    }
  }
  system.Write("code", "hang\n");
  // 300 ms against a sleep of 30 s: finishing within the 10 s checked below means that the program
  // was killed and not waited for, with room for a slow machine.
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  auto ended = installNativePackageFor(ctx, runner, ZevkoPackageIdentity(), "/tx/p.msi");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(ended);
  // The killed program also leaves an exit status, but the expired deadline is what must be
  // reported.
  EXPECT_TRUE(errors::Is(ended.error(), context::DeadlineExceeded)) << ended.error().Message();
}

TEST(SystemExecutables, UnavailableSystemFolder) {
  // The folder can fail in two ways, with an error or with an empty path, and both must lead to
  // the same messages from the steps.
  for (bool empty : {false, true}) {
    platform::testing::ScopedKnownFolders folders(
        [empty](platform::KnownFolder) -> errors::Result<std::filesystem::path> {
          if (empty) return std::filesystem::path();
          return errors::New("no folder");
        });
    ScriptedRunner runner;
    runner.answer = [](const context::Context&) { return Output(""); };
    auto id = ZevkoPackageIdentity();
    auto verified = verifyNativePackageFor(context::Context::Background(), runner, id, "/p.msi", "1.0.0");
    auto installed = installNativePackageFor(context::Context::Background(), runner, id, "/p.msi");
    auto path = windowsSystemExecutable({"msiexec.exe"});
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().Message(), "zevkoinstall: Windows signature verifier is unavailable");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(), "zevkoinstall: Windows Installer is unavailable");
    ASSERT_FALSE(path);
    // Only the prefix is compared, as the cause after it differs between the two rounds.
    EXPECT_TRUE(path.error().Message().starts_with("resolve Windows system directory: ")) << path.error().Message();
    // Without a system folder neither step may start a program, not even by its bare name.
    EXPECT_TRUE(runner.calls.empty());
  }
}

}  // namespace
}  // namespace zevkoinstall
