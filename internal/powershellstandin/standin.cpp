/*
 * Answers a PowerShell command line natively by matching it against the scripts the program can
 * send. Run tries the plain -Command checks first, then decodes an -EncodedCommand and tries the
 * elevated scripts in turn; what matches nothing goes to runOther. For a script with values in it,
 * the literals are read out of the text, the script is built again from them and the two are
 * compared, so the parsing helpers need not validate the script themselves. Starting programs,
 * output and the process list go through the Platform, while the clean-up and the registry
 * deletion act on the machine directly.
 */
#include <optional>
#include <system_error>

#include "appupdate/eligibility.h"
#include "appuninstall/helperexecutable.h"
#include "appuninstall/removal.h"
#include "appupdate/windowsprocesses.h"
#include "entrypoint/authenticode.h"
#include "platform/registry.h"
#include "platform/servicemanager.h"
#include "platform/services.h"
#include "platform/syserror.h"
#include "powershellstandin/powershellstandin.h"
#include "zevkoinstall/nativepowershell.h"
#include "zevkoinstall/verification.h"
#include "zevkouninstall/facade.h"

namespace powershellstandin {

namespace {

namespace fs = std::filesystem;

// PowerShell takes the curly single quotes as string delimiters like the plain one. In UTF-8 they
// are three bytes long, so the length is carried along with each match.
constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};

// Gives the byte length of the quote at i, or 0 when there is none, so the result serves both as a
// test and as the step past the quote.
std::size_t QuoteAt(std::string_view text, std::size_t i) {
  for (auto q : kQuotes) {
    if (text.substr(i, q.size()) == q) return q.size();
  }
  return 0;
}

// The single-quoted literal that opens at i, as PowerShell reads it (a
// doubled quote is one), and where it ends.
std::optional<std::pair<std::string, std::size_t>> LiteralAt(std::string_view text, std::size_t i) {
  auto open = QuoteAt(text, i);
  if (open == 0) return std::nullopt;
  i += open;
  std::string value;
  while (i < text.size()) {
    if (auto n = QuoteAt(text, i)) {
      if (auto m = QuoteAt(text, i + n)) {
        // Of a doubled quote the second one is kept: 'O''Brien' reads as O'Brien, and a mixed pair
        // gives whichever character stands second.
        value.append(text.substr(i + n, m));
        i += n + m;
        continue;
      }
      return std::pair{value, i + n};
    }
    value.push_back(text[i++]);
  }
  return std::nullopt;
}

// The value of the single-quoted literal right after marker in text.
std::optional<std::string> LiteralAfter(std::string_view text, std::string_view marker) {
  auto start = text.find(marker);
  if (start == std::string_view::npos) return std::nullopt;
  auto literal = LiteralAt(text, start + marker.size());
  if (!literal) return std::nullopt;
  return literal->first;
}

// The literals of "@('a','b')" right after marker in text.
std::optional<std::vector<std::string>> LiteralListAfter(std::string_view text, std::string_view marker) {
  auto start = text.find(marker);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t i = start + marker.size();
  std::vector<std::string> values;
  while (i < text.size() && text[i] != ')') {
    if (!values.empty()) {
      if (text[i] != ',') return std::nullopt;
      ++i;
    }
    auto literal = LiteralAt(text, i);
    if (!literal) return std::nullopt;
    values.push_back(std::move(literal->first));
    i = literal->second;
  }
  return values;
}

// Each step passes over what is already gone, so a run after a partial failure can finish the
// work. The service is stopped and deleted before its folder goes; a failure there leaves the
// files in place.
errors::Result<void> Cleanup(const fs::path& programFiles, const fs::path& startMenuPrograms) {
  auto service = platform::ReadServiceRecord(zevkouninstall::kZevkoServiceName);
  if (service) {
    if (service->state != platform::kServiceStopped) TRY(platform::StopService(service->name));
    auto deleted = platform::DeleteService(service->name);
    // The service may have been deleted by someone else since it was read; that still counts as
    // done.
    if (!deleted && !platform::HasWindowsErrorCode(deleted.error(), platform::kErrorServiceDoesNotExist)) {
      return errors::New("service removal failed");
    }
  } else if (!errors::Is(service.error(), platform::ErrServiceDoesNotExist)) {
    return service.error();
  }
  std::error_code ec;
  auto folder = programFiles / "Ostrevale" / "Zevko";
  if (fs::exists(folder, ec)) {
    fs::remove_all(folder, ec);
    if (ec) return errors::Errorf("remove %s: %s", folder, ec.message());
  }
  auto shortcut = startMenuPrograms / "Zevko" / "Zevko.lnk";
  // symlink_status looks at the link itself, so a shortcut that is a link to a missing target is
  // still found and removed.
  if (fs::exists(fs::symlink_status(shortcut, ec))) {
    fs::remove(shortcut, ec);
    if (ec) return errors::Errorf("remove %s: %s", shortcut, ec.message());
  }
  return errors::Ok();
}

errors::Result<void> RemoveRetainedAccount() {
  auto deleted =
      platform::DeleteMachineValue(zevkouninstall::kZevkoRegistryKey, zevkouninstall::kZevkoRetainedAccountValue);
  // Error 2 is Windows' file not found: a value that is already absent is the result wanted.
  if (!deleted && !platform::HasWindowsErrorCode(deleted.error(), 2)) return deleted.error();
  return errors::Ok();
}

// What the exit wait's script exits with when the processes cannot be read:
// neither "running" (1) nor "gone" (0), so the updater gives up at once.
constexpr int kProcessesUnreadable = 2;

// Exit code 1 is what a script that throws gives, with the message in place of its error text.
int Failed(const Platform& platform, const errors::Error& err) {
  platform.report(err.Message() + "\n");
  return 1;
}

}  // namespace

bool IsInstalledProgram(std::string_view executable, const fs::path& programFiles) {
  constexpr std::string_view kReplaced = " (deleted)";
  if (executable.ends_with(kReplaced)) executable.remove_suffix(kReplaced.size());
  // Normalising both sides makes the comparison independent of extra separators and dots; it is
  // purely textual and follows no links.
  fs::path exe = fs::path(executable).lexically_normal();
  fs::path ostrevale = (programFiles / "Ostrevale").lexically_normal();
  return exe == ostrevale / "Quorvantide" / "Quorvantide.exe" || exe == ostrevale / "libexec" / "quorvantide-window";
}

int Run(const std::vector<std::string>& args, const Platform& platform) {
  if (args.size() == 4 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" && args[2] == "-Command" &&
      args[3] == appupdate::windowsSignatureScript()) {
    std::string path;
    const std::string prefix = std::string(appupdate::signaturePathVariable) + "=";
    for (const auto& entry : platform.environment()) {
      // With the variable absent path stays empty; if it appears twice the last entry counts.
      if (entry.starts_with(prefix)) path = entry.substr(prefix.size());
    }
    auto answer = entrypoint::AnswerSignatureCheck(path, std::string(appupdate::quorvantideSignerName), std::nullopt, {});
    platform.print(answer.output);
    return answer.exitCode;
  }
  if (args.size() == 5 && args[0] == "-NoLogo" && args[1] == "-NoProfile" && args[2] == "-NonInteractive" &&
      args[3] == "-Command" && args[4] == appupdate::quorvantideExitWaitScript) {
    auto running = platform.installedProgramRunning();
    if (!running) {
      platform.report(running.error().Message() + "\n");
      return kProcessesUnreadable;
    }
    return *running ? 1 : 0;
  }
  if (auto answer = entrypoint::AnswerAuthenticodeCheck(args, platform.environment(), std::nullopt, {})) {
    platform.print(answer->output);
    return answer->exitCode;
  }
  static const std::vector<std::string> kHead = {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand"};
  std::optional<std::string> text;
  if (args.size() == 5 && std::equal(kHead.begin(), kHead.end(), args.begin())) {
    text = zevkoinstall::decodePowerShellCommand(args[4]);
  }
  if (!text) return platform.runOther(args);

  // The helper script holds this marker too, so a failed comparison falls through to the next
  // block rather than ending the search.
  if (auto path = LiteralAfter(*text, "-FilePath ")) {
    auto inner = LiteralAfter(*text, "'-EncodedCommand', ");
    if (inner && zevkouninstall::elevatedPowerShellWrapper(*path, *inner) == *text) {
      auto innerArgs = kHead;
      innerArgs.push_back(*inner);
      return platform.runElevated(*path, innerArgs);
    }
  }
  // The app removal's helper, started by the elevated PowerShell; no other
  // mode of any program is started so.
  if (auto path = LiteralAfter(*text, "$process = Start-Process -FilePath ")) {
    auto helperArgs = LiteralListAfter(*text, " -ArgumentList @(");
    if (helperArgs && !helperArgs->empty() && (*helperArgs)[0] == appuninstall::kHelperMode &&
        appuninstall::ElevatedHelperScript(*path, *helperArgs) == *text) {
      // The matching text proves only the script's form; the path in it can name any file, so the
      // executable itself is checked before it is started.
      if (auto ok = appuninstall::CheckHelperExecutable(*path); !ok) return Failed(platform, ok.error());
      return platform.runProgram(*path, *helperArgs);
    }
  }
  auto programFiles = LiteralAfter(*text, "$programFiles = ");
  auto startMenu = LiteralAfter(*text, "$startMenuPrograms = ");
  if (programFiles && startMenu && zevkouninstall::cleanupFallbackScript(*programFiles, *startMenu) == *text) {
    // Windows gives these folders only to an administrator's script.
    if (!platform.elevated()) return Failed(platform, errors::New("Access is denied."));
    if (auto done = Cleanup(*programFiles, *startMenu); !done) return Failed(platform, done.error());
    return 0;
  }
  if (*text == zevkouninstall::retainedAccountScript()) {
    if (auto done = RemoveRetainedAccount(); !done) return Failed(platform, done.error());
    return 0;
  }
  return platform.runOther(args);
}

}  // namespace powershellstandin
