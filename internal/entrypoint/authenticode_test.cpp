// The check's command as text, its native answer, and the PowerShell
// stand-in answering the same command as a real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "entrypoint/authenticode.h"
#include "entrypoint/entrypoint.h"
#include "msifixture/msifixture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"

namespace entrypoint {
namespace {

namespace fs = std::filesystem;

// The expected script is spelled out here in full, so a changed character in the program's own
// text fails the comparisons below. The path and publisher come in through environment variables
// and are not spliced into the text, so quotes or spaces in them cannot alter the command. Status
// is judged first, then the certificate's presence, then its name with -cne, which is
// case-sensitive. Each refusal prints one line and exits 1.
constexpr const char* kScript =
    "$ErrorActionPreference = 'Stop'\n"
    "$signature = Get-AuthenticodeSignature -LiteralPath $env:QUORVANTIDE_VERBAPP_PATH\n"
    "if ($signature.Status -ne 'Valid') {\n"
    "  Write-Output ('Authenticode status: ' + $signature.Status)\n"
    "  exit 1\n"
    "}\n"
    "if ($null -eq $signature.SignerCertificate) {\n"
    "  Write-Output 'Signer certificate is missing'\n"
    "  exit 1\n"
    "}\n"
    "$name = $signature.SignerCertificate.GetNameInfo([System.Security.Cryptography.X509Certificates.X509NameType]"
    "::SimpleName, $false)\n"
    "if ($name -cne $env:QUORVANTIDE_VERBAPP_PUBLISHER) {\n"
    "  Write-Output ('Signer name: ' + $name)\n"
    "  exit 1\n"
    "}\n"
    "exit 0\n";

// Pins the whole command by value. The space in the system root stays as it is, because program
// and arguments are separate strings that need no quoting. PSModulePath disappears from between
// HOME and LANG while those two keep their order.
TEST(AuthenticodeCommand, IsTheSystemPowerShellWithTheScriptAndItsTwoVariablesLast) {
  auto command = BuildAuthenticodeCommand("/sys root", {"HOME=/root", "PSModulePath=C:\\mods", "LANG=C"},
                                          "/opt/Ostrevale/Saxel/saxel.exe", "Ostrevale, LLC");
  EXPECT_EQ(command.program, "/sys root/WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_EQ(command.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", kScript}));
  EXPECT_EQ(command.env, (std::vector<std::string>{"HOME=/root", "LANG=C",
                                                   "QUORVANTIDE_VERBAPP_PATH=/opt/Ostrevale/Saxel/saxel.exe",
                                                   "QUORVANTIDE_VERBAPP_PUBLISHER=Ostrevale, LLC"}));
}

// Each want leaves out the two variables that are added to every result, so a case shows just
// which inherited entries survive.
TEST(AuthenticodeCommand, Environment) {
  struct Case {
    const char* name;
    std::vector<std::string> own;
    std::vector<std::string> want;  // before the two appended variables
  };
  // In the second case four of the five entries spell PSModulePath in some letter case, one with
  // an empty value, so A=1 alone is left and the result has three entries. A bare PSModulePath
  // without an equals sign is not taken for the variable and stays.
  const Case cases[] = {
      {"empty", {}, {}},
      {"every letter case of PSModulePath",
       {"PSModulePath=a", "psmodulepath=b", "PSMODULEPATH=c", "A=1", "pSmOdUlEpAtH="},
       {"A=1"}},
      {"names that only begin or end alike stay",
       {"PSModulePathX=1", "XPSModulePath=2", "PSModulePat=3", "PSModulePath"},
       {"PSModulePathX=1", "XPSModulePath=2", "PSModulePat=3", "PSModulePath"}},
      {"a value that names it stays", {"X=PSModulePath=1"}, {"X=PSModulePath=1"}},
      {"earlier entries of the two variables go",
       {"QUORVANTIDE_VERBAPP_PATH=/tmp/evil", "quorvantide_verbapp_publisher=Evil", "B=2"},
       {"B=2"}},
      {"the order of the rest is kept", {"Z=1", "A=2", "M=3"}, {"Z=1", "A=2", "M=3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = c.want;
    // Both values are appended as they are, space and quotes included: an environment entry is not
    // parsed as a command line, so escaping would change the value.
    want.push_back("QUORVANTIDE_VERBAPP_PATH=/p f/x.exe");
    want.push_back("QUORVANTIDE_VERBAPP_PUBLISHER=O'Brien \"x\"");
    EXPECT_EQ(PowerShellEnvironment(c.own, "/p f/x.exe", "O'Brien \"x\""), want);
  }
}

// The files are made once for the suite and shared, so a test must not change them. One that needs
// a changing file copies it into a folder of its own, as TheHeldFileIsProven does.
class Answers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new platform::testing::TempDir();
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority) << authority.error().Message();
    // Ownership moves to the static pointer here and ends in TearDownTestSuite.
    authority_ = authority->release();
    // Both signed files are made from this copy, so it has to exist before the two signing calls.
    fs::copy_file("/usr/bin/true", *files_ / "unsigned");
    ASSERT_TRUE(authority_->SignExecutable(*files_ / "unsigned", *files_ / "good"));
    // Signed by the same authority as "good", so its status is valid and the check gets as far as
    // comparing names.
    ASSERT_TRUE(authority_->SignExecutable(*files_ / "unsigned", *files_ / "other", {.Publisher = "Somebody Else"}));
    ASSERT_EQ(::mkfifo((*files_ / "fifo").c_str(), 0644), 0);
    // The link leads to a correctly signed file, so a refusal can come from the link alone.
    fs::create_symlink(*files_ / "good", *files_ / "link");
  }
  static void TearDownTestSuite() {
    // Still null when the set-up stopped before the authority was made; deleting null does
    // nothing.
    delete authority_;
    delete files_;
  }
  static fs::path File(const char* name) { return *files_ / name; }
  static std::vector<std::string> Args() { return {"-NoProfile", "-NonInteractive", "-Command", kScript}; }
  // The default publisher is the name "good" is signed with, so a test overrides it just to
  // provoke a mismatch.
  static std::vector<std::string> Env(const fs::path& path, const std::string& publisher = "Ostrevale, LLC") {
    return {"HOME=/root", "QUORVANTIDE_VERBAPP_PATH=" + path.string(), "QUORVANTIDE_VERBAPP_PUBLISHER=" + publisher};
  }
  // Naming the test authority's certificate file is what makes "good" count as valid; without it
  // the same file is reported as NotTrusted, as the last test shows.
  static msipackage::Trust Trust() { return {.caFile = authority_->caFile()}; }

  static platform::testing::TempDir* files_;
  static msifixture::Authority* authority_;
};
platform::testing::TempDir* Answers::files_ = nullptr;
msifixture::Authority* Answers::authority_ = nullptr;

// A false result means that the command was not recognised at all, which differs from an answer
// with a failing exit code.
TEST_F(Answers, OnlyTheExactCommandIsAnswered) {
  // The near misses include one trailing space, a missing first character, another flag name and
  // an extra argument at either end, so neither a prefix nor a partial match may be accepted.
  std::vector<std::vector<std::string>> others = {
      {},
      {"-NoProfile", "-NonInteractive", "-Command"},
      {"-NoProfile", "-NonInteractive", "-Command", std::string(kScript) + " "},
      {"-NoProfile", "-NonInteractive", "-Command", std::string(kScript).substr(1)},
      {"-NoProfile", "-NonInteractive", "-EncodedCommand", kScript},
      {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", kScript},
      {"-NoProfile", "-NonInteractive", "-Command", kScript, "extra"},
  };
  for (const auto& args : others) {
    // The environment names a properly signed file, so nothing but the arguments can be the reason
    // for giving no answer.
    EXPECT_FALSE(AnswerAuthenticodeCheck(args, Env(File("good")), std::nullopt, Trust()));
  }
}

// Success prints nothing, and each refusal is one line ended by a carriage return and a line feed.
// The FIFO, folder and link cases show that such paths are refused before any signature is judged.
TEST_F(Answers, TheScriptsOwnTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int exitCode;
    std::string output;
  };
  const Case cases[] = {
      {"signed by the publisher", Env(File("good")), 0, ""},
      {"unsigned", Env(File("unsigned")), 1, "Authenticode status: NotSigned\r\n"},
      {"another publisher", Env(File("other")), 1, "Signer name: Somebody Else\r\n"},
      {"the publisher in other letter case", Env(File("good"), "ostrevale, llc"), 1,
       "Signer name: Ostrevale, LLC\r\n"},
      {"the last of repeated variables counts",
       {"QUORVANTIDE_VERBAPP_PUBLISHER=Somebody Else", "QUORVANTIDE_VERBAPP_PATH=" + File("other").string(),
        "QUORVANTIDE_VERBAPP_PATH=" + File("good").string(), "QUORVANTIDE_VERBAPP_PUBLISHER=Ostrevale, LLC"},
       0, ""},
      {"a FIFO", Env(File("fifo")), 1, "Get-AuthenticodeSignature: " + File("fifo").string() + " is not a file\r\n"},
      {"a folder", Env(files_->path()), 1,
       "Get-AuthenticodeSignature: " + files_->path().string() + " is not a file\r\n"},
      {"a link", Env(File("link")), 1,
       "Get-AuthenticodeSignature: open " + File("link").string() + ": Too many levels of symbolic links\r\n"},
      {"no path", {"QUORVANTIDE_VERBAPP_PUBLISHER=Ostrevale, LLC"}, 1,
       "Get-AuthenticodeSignature: the path is empty\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no held descriptor given, the file is found through the path variable in the
    // environment.
    auto answer = AnswerAuthenticodeCheck(Args(), c.env, std::nullopt, Trust());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->exitCode, c.exitCode);
    EXPECT_EQ(answer->output, c.output);
  }
}

// The held file is proven, not whatever its path names now.
TEST_F(Answers, TheHeldFileIsProven) {
  // A folder of its own, because the files in it are rewritten and renamed.
  platform::testing::TempDir dir;
  fs::copy_file(File("good"), dir / "app.exe");
  auto held = platform::OpenNoFollow(dir / "app.exe");
  ASSERT_TRUE(held);
  fs::copy_file(File("unsigned"), dir / "app.exe", fs::copy_options::overwrite_existing);
  auto answer = AnswerAuthenticodeCheck(Args(), Env(dir / "app.exe"), held->get(), Trust());
  ASSERT_TRUE(answer);
  // overwrite_existing rewrote the same file: the held one is unsigned now.
  EXPECT_EQ(answer->output, "Authenticode status: NotSigned\r\n");

  fs::copy_file(File("good"), dir / "new.exe");
  auto proven = platform::OpenNoFollow(dir / "new.exe");
  ASSERT_TRUE(proven);
  // The unsigned app.exe now has the name new.exe, while the descriptor still refers to the signed
  // file that had it before. Exit code 0 is therefore possible only if the descriptor was read and
  // not the path.
  fs::rename(dir / "app.exe", dir / "new.exe");
  auto again = AnswerAuthenticodeCheck(Args(), Env(dir / "new.exe"), proven->get(), Trust());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exitCode, 0) << again->output;
}

TEST_F(Answers, TheCheckFailsWithTheRunsErrorAndItsTrimmedOutput) {
  auto fd = platform::OpenNoFollow(File("other"));
  ASSERT_TRUE(fd);
  const auto ctx = context::Context::Background();
  auto refused = CheckAuthenticode(ctx, File("other"), "Ostrevale, LLC", fd->get(), Trust());
  ASSERT_FALSE(refused);
  // The answer's output was "Signer name: Somebody Else" with a line end; the error carries it
  // without that end, after the exit status.
  EXPECT_EQ(refused.error().Message(), "Authenticode check failed: exit status 1: Signer name: Somebody Else");

  auto good = platform::OpenNoFollow(File("good"));
  ASSERT_TRUE(good);
  EXPECT_TRUE(CheckAuthenticode(ctx, File("good"), "Ostrevale, LLC", good->get(), Trust()));

  // The file and publisher are good, so the canceled context is the sole cause of failure. The
  // message ends in a colon and a space because there is no output to add, and the cause can still
  // be found through errors::Is.
  auto [ended, cancel] = context::WithCancel(ctx);
  cancel();
  auto canceled = CheckAuthenticode(ended, File("good"), "Ostrevale, LLC", good->get(), Trust());
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Message(), "Authenticode check failed: context canceled: ");
  EXPECT_TRUE(errors::Is(canceled.error(), context::Canceled));

  // Placed last because the replaced folder lookup would also affect the calls above. An empty
  // path, though returned as a success, counts as no system directory.
  platform::testing::ScopedKnownFolders folders(
      [](platform::KnownFolder) -> errors::Result<fs::path> { return fs::path(); });
  auto no_system = CheckAuthenticode(ctx, File("good"), "Ostrevale, LLC", good->get(), Trust());
  ASSERT_FALSE(no_system);
  EXPECT_EQ(no_system.error().Message(), "Windows system directory is unavailable");
}

// The stand-in program trusts the system store only, which does not hold
// the test authority.
TEST_F(Answers, ThePowerShellStandInAnswersTheSameCommand) {
  const fs::path powershell = fs::path(QV_SYSTEM_DIR) / "WindowsPowerShell/v1.0/powershell.exe";
  struct Case {
    const char* name;
    fs::path file;
    int exitCode;
    std::string output;
  };
  // The first and third outcomes equal those of the in-process answer. "good" differs because
  // trust is judged before the signer's name is looked at.
  const Case cases[] = {
      {"unsigned", File("unsigned"), 1, "Authenticode status: NotSigned\r\n"},
      {"signed by the test authority", File("good"), 1, "Authenticode status: NotTrusted\r\n"},
      {"a FIFO", File("fifo"), 1, "Get-AuthenticodeSignature: " + File("fifo").string() + " is not a file\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ProcessOptions options;
    options.env = Env(c.file);
    auto run = platform::RunProcess(context::Context::Background(), powershell, Args(), options);
    // A run that exits with 1 is still a successful run: the exit code is data in the result, and
    // an error here would mean the program could not be run.
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->exitCode, c.exitCode);
    EXPECT_EQ(run->output, c.output);
  }
}

}  // namespace
}  // namespace entrypoint
