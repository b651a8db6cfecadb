/*
 * Checks the script texts without running them. Folder names full of quotes are put into the
 * clean-up script and the wrapper, then read back by a small reader that follows PowerShell's
 * rules for single-quoted text. Other tests fix the wrapper's exact wording, the order of the
 * clean-up steps and the encoding used to pass a script on a command line.
 */
#include <gtest/gtest.h>

#include "zevkoinstall/nativepowershell.h"
#include "zevkoinstall/verification.h"
#include "zevkouninstall/facade.h"

namespace zevkouninstall {
namespace {

// A failed decode is recorded and yields an empty string, so the caller's comparison still runs.
std::string Decode(std::string_view encoded) {
  auto text = zevkoinstall::decodePowerShellCommand(encoded);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The text between the first "'" after marker and the "'" that ends the
// literal, with doubled quotes undone; what PowerShell reads as its value.
// Every quote PowerShell ends a literal at counts.
std::string LiteralAfter(std::string_view text, std::string_view marker) {
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  // Returns the length in bytes of the quote at a position, or 0 if there is none. The plain quote
  // takes one byte and each curly one takes three in UTF-8.
  auto quoteAt = [&](std::size_t i) -> std::size_t {
    for (auto q : kQuotes) {
      if (text.substr(i, q.size()) == q) return q.size();
    }
    return 0;
  };
  auto start = text.find(marker);
  EXPECT_NE(start, std::string_view::npos) << marker;
  std::size_t i = start + marker.size();
  // The opening quote must be the plain one, which is one byte long.
  EXPECT_EQ(quoteAt(i), 1u);
  ++i;
  std::string value;
  while (i < text.size()) {
    if (auto n = quoteAt(i)) {
      // Two quotes in a row stand for one: the first is kept, the second skipped. A quote with no
      // other behind it closes the literal.
      if (auto m = quoteAt(i + n); m != 0) {
        value.append(text.substr(i, n));
        i += n + m;
        continue;
      }
      return value;
    }
    value.push_back(text[i++]);
  }
  ADD_FAILURE() << "literal not closed";
  return value;
}

// Compares the whole text, so a change in wording, switches or line order shows up here.
TEST(ElevatedScripts, WrapperStartsTheSamePowerShellElevatedAndPassesItsExitCode) {
  auto wrapper = elevatedPowerShellWrapper("/sys/WindowsPowerShell/v1.0/powershell.exe", "QUJD");
  EXPECT_EQ(wrapper,
            "$ErrorActionPreference = 'Stop'\n"
            "try {\n"
            "    $process = Start-Process -FilePath '/sys/WindowsPowerShell/v1.0/powershell.exe' -Verb RunAs "
            "-ArgumentList @('-NoLogo', '-NoProfile', '-NonInteractive', '-EncodedCommand', 'QUJD') -Wait -PassThru\n"
            "    exit $process.ExitCode\n"
            "} catch {\n"
            "    if ($_.Exception.HResult -eq -2147023673) {\n"
            "        exit 1223\n"
            "    }\n"
            "    throw\n"
            "}\n");
}

// Folder names that would end a single-quoted literal if only "'" were
// doubled, and others that must pass unchanged.
struct QuotedFolder {
  const char* name;
  std::string folder;
};

class QuotedFolders : public ::testing::TestWithParam<QuotedFolder> {};

// The names must survive both places where a folder enters a script.
TEST_P(QuotedFolders, ReachTheCleanupScriptAndTheWrapperIntact) {
  const auto& folder = GetParam().folder;
  auto script = cleanupFallbackScript(folder + "/Program Files", folder + "/Start Menu");
  EXPECT_EQ(LiteralAfter(script, "$programFiles = "), folder + "/Program Files");
  EXPECT_EQ(LiteralAfter(script, "$startMenuPrograms = "), folder + "/Start Menu");
  // Nothing else of the template changed.
  auto afterSecond = script.find("\n$service = ");
  ASSERT_NE(afterSecond, std::string::npos);
  auto templ = std::string(cleanupFallbackTemplate());
  // The text from the service step to the end must equal the template's, so a folder name cannot
  // have spilled into the commands.
  EXPECT_EQ(script.substr(afterSecond), templ.substr(templ.find("\n$service = ")));

  auto wrapper = elevatedPowerShellWrapper(folder + "/powershell.exe", "QUJD");
  EXPECT_EQ(LiteralAfter(wrapper, "-FilePath "), folder + "/powershell.exe");
}

// OtherPlaceholder is the case that a plain search and replace would spoil: the first folder
// contains the second placeholder's text, which has to come through as part of the name.
INSTANTIATE_TEST_SUITE_P(
    Names, QuotedFolders,
    ::testing::Values(QuotedFolder{"Apostrophe", "/opt/O'Brien"}, QuotedFolder{"RightQuote", "/opt/O\u2019Brien"},
                      QuotedFolder{"LeftQuote", "/opt/\u2018x\u2018"}, QuotedFolder{"LowQuote", "/opt/a\u201Ab"},
                      QuotedFolder{"ReversedQuote", "/opt/a\u201Bb"},
                      QuotedFolder{"BreakOut", "/opt/x\u2019; Remove-Item -Recurse C:\\ ; \u2019"},
                      QuotedFolder{"DoubledAlready", "/opt/''\u2019\u2019"},
                      QuotedFolder{"OtherPlaceholder", "/opt/'__START_MENU_PROGRAMS__'"},
                      QuotedFolder{"DoubleQuotesAndDollar", "/opt/\"$env:x\" `n"}),
    [](const auto& info) { return info.param.name; });

TEST(ElevatedScripts, CleanupPutsEachFolderWhereItsPlaceholderStands) {
  auto script = cleanupFallbackScript("/pf", "/sm");
  EXPECT_EQ(script.find("__PROGRAM_FILES__"), std::string::npos);
  EXPECT_EQ(script.find("__START_MENU_PROGRAMS__"), std::string::npos);
  EXPECT_NE(script.find("$programFiles = '/pf'\n$startMenuPrograms = '/sm'\n"), std::string::npos);
  // The steps, in their order.
  auto service = script.find("Get-Service -Name 'OstrevaleZevko' -ErrorAction SilentlyContinue");
  auto stop = script.find("Stop-Service -Name 'OstrevaleZevko' -Force");
  auto sc = script.find("& $sc delete 'OstrevaleZevko' | Out-Null");
  auto failed = script.find("throw 'service removal failed'");
  auto folder = script.find("Remove-Item -LiteralPath $installFolder -Recurse -Force");
  auto shortcut = script.find("Remove-Item -LiteralPath $shortcut -Force");
  // A text that is not found gives npos, the largest value. With the shortcut step known to be
  // present, the chain of comparisons below also proves that the earlier steps were found.
  ASSERT_NE(shortcut, std::string::npos);
  EXPECT_LT(service, stop);
  EXPECT_LT(stop, sc);
  EXPECT_LT(sc, failed);
  EXPECT_LT(failed, folder);
  EXPECT_LT(folder, shortcut);
}

TEST(ElevatedScripts, EncodingIsUtf16LittleEndianBase64AndDecodesBack) {
  // "A" is the bytes 41 00 in this encoding, and those two bytes give QQA= in Base64.
  EXPECT_EQ(zevkoinstall::encodePowerShellCommand("A"), "QQA=");
  // The second text has a character outside the basic plane, which takes two UTF-16 units and must
  // come back as one.
  for (std::string_view text : {retainedAccountScript(), std::string_view("O\u2019Brien \U0001F600")}) {
    EXPECT_EQ(Decode(zevkoinstall::encodePowerShellCommand(text)), text);
  }
}

}  // namespace
}  // namespace zevkouninstall
