// The Linux realisation: pkexec for the "RunAs" prompt, the in-process
// verification checks for every other command.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "appupdate/eligibility.h"
#include "context/context.h"
#include "msipackage/msipackage.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "powershellstandin/powershellstandin.h"
#include "zevkoinstall/nativepowershell.h"

namespace powershellstandin {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr int kPkexecDismissed = 126;
constexpr int kAuthorizationCanceled = 1223;

void report(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

int runElevated(const fs::path& program, const std::vector<std::string>& args) {
  fs::path runner = program;
  std::vector<std::string> runArgs = args;
  if (::geteuid() != 0) {
    // A test may name a stand-in for the prompt; it can only stand in for
    // the caller's own elevation, never grant one.
    const char* pkexec = std::getenv("QUORVANTIDE_PKEXEC");
    runner = pkexec != nullptr && pkexec[0] == '/' ? fs::path(pkexec) : fs::path(kPkexec);
    runArgs.insert(runArgs.begin(), program.native());
  }
  auto run = platform::RunProcess(context::Context::Background(), runner, runArgs);
  if (!run) {
    report("powershell: Start-Process: " + run.error().Message() + "\n");
    return 1;
  }
  if (!run->output.empty()) report(run->output);
  if (::geteuid() != 0 && run->exitCode == kPkexecDismissed) return kAuthorizationCanceled;
  if (run->exitCode < 0) return 1;
  return platform::WindowsExitCodeFromStatus(run->exitCode);
}

int runOther(const std::vector<std::string>& args) {
  auto out = zevkoinstall::RunPowerShellNatively(context::Context::Background(), args, {});
  if (!out) {
    report(out.error().Message() + "\n");
    return 1;
  }
  (void)!::write(STDOUT_FILENO, out->data(), out->size());
  return 0;
}

std::string_view statusName(msipackage::SignatureStatus status) {
  switch (status) {
    case msipackage::SignatureStatus::kValid: return "Valid";
    case msipackage::SignatureStatus::kNotSigned: return "NotSigned";
    case msipackage::SignatureStatus::kHashMismatch: return "HashMismatch";
    case msipackage::SignatureStatus::kNotTrusted: return "NotTrusted";
    case msipackage::SignatureStatus::kInvalid: break;
  }
  return "UnknownError";
}

void say(std::string_view line) {
  std::string text = std::string(line) + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// The signature script's steps. The file is opened once and everything is
// read through that descriptor, so the file proven is the file named.
int verifySignature(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    report("Get-AuthenticodeSignature: Cannot find path '" + path + "' because it does not exist.\n");
    return 1;
  }
  auto signature = msipackage::ReadExecutableSignature(fd.get(), msipackage::Trust{});
  if (!signature) {
    report("Get-AuthenticodeSignature: " + signature.error().Message() + "\n");
    return 1;
  }
  if (signature->status != msipackage::SignatureStatus::kValid) {
    say("Authenticode status: " + std::string(statusName(signature->status)));
    return 1;
  }
  if (!signature->hasSigner) {
    say("Signer certificate is missing");
    return 1;
  }
  if (signature->signerSimpleName != appupdate::quorvantideSignerName) {
    say("Signer name: " + signature->signerSimpleName);
    return 1;
  }
  return 0;
}

}  // namespace

Platform LinuxPlatform() {
  return Platform{
      .elevated = [] { return ::geteuid() == 0; },
      .runElevated = runElevated,
      .runOther = runOther,
      .report = report,
      .verifySignature = verifySignature,
  };
}

}  // namespace powershellstandin
