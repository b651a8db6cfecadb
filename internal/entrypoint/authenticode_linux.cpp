// The check answered natively: the same steps as the script, in its order,
// with its texts, on the file held open.
#include <unistd.h>

#include "entrypoint/authenticode.h"
#include "entrypoint/entrypoint.h"
#include "platform/files.h"
#include "platform/knownfolders.h"

// The process's own environment block, ended by a null pointer; OwnEnvironment copies it.
extern char** environ;

namespace entrypoint {

namespace {

// The value of the last entry named name (exactly), as the child of an
// environment block with repeated names would see it.
std::optional<std::string> Variable(const std::vector<std::string>& env, std::string_view name) {
  // Later entries overwrite earlier ones: "A=1" followed by "A=2" gives "2". An entry "A=" gives
  // an empty text, which differs from nullopt for a missing name.
  std::optional<std::string> value;
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);
    }
  }
  return value;
}

// The names Get-AuthenticodeSignature gives a status.
std::string_view StatusName(msipackage::SignatureStatus status) {
  switch (status) {
    case msipackage::SignatureStatus::kValid: return "Valid";
    case msipackage::SignatureStatus::kNotSigned: return "NotSigned";
    case msipackage::SignatureStatus::kHashMismatch: return "HashMismatch";
    case msipackage::SignatureStatus::kNotTrusted: return "NotTrusted";
    case msipackage::SignatureStatus::kInvalid: break;
  }
  // Reached for kInvalid and for a value outside the enumeration.
  return "UnknownError";
}

// Ends the text with a Windows line break, as the script's output would; CheckAuthenticode trims
// it off again.
CheckAnswer Says(std::string text, int exitCode = 1) { return {exitCode, std::move(text) + "\r\n"}; }

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  // Blank text has to return here, since npos is no valid start for substr.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  return own;
}

}  // namespace

std::optional<CheckAnswer> AnswerAuthenticodeCheck(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env, std::optional<int> heldFd,
                                                   const msipackage::Trust& trust) {
  // An inexact command gives nullopt rather than a failing answer, so the caller can tell a
  // command that is not the check from a check that failed.
  if (args.size() != 4 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" || args[2] != "-Command" ||
      args[3] != AuthenticodeScript()) {
    return std::nullopt;
  }
  // A missing path variable turns into an empty path, which AnswerSignatureCheck reports as its
  // first failure.
  const auto path = Variable(env, kPathVariable);
  const std::string publisher = Variable(env, kPublisherVariable).value_or("");
  return AnswerSignatureCheck(path.value_or(""), publisher, heldFd, trust);
}

CheckAnswer AnswerSignatureCheck(const std::string& path, const std::string& publisher, std::optional<int> heldFd,
                                 const msipackage::Trust& trust) {
  if (path.empty()) return Says("Get-AuthenticodeSignature: the path is empty");

  // Owns the descriptor only when it was opened here, and is declared outside the branch so that
  // it outlives the reads below. A descriptor passed in stays the caller's.
  platform::UniqueFd opened;
  if (!heldFd) {
    auto fd = platform::OpenNoFollow(path);
    if (!fd) return Says("Get-AuthenticodeSignature: " + fd.error().Message());
    opened = std::move(*fd);
    heldFd = opened.get();
  }
  // Directories, pipes and devices are turned away before any signature is read.
  if (auto info = platform::Stat(*heldFd); !info || !info->IsRegular()) {
    return Says("Get-AuthenticodeSignature: " + path + " is not a file");
  }
  auto signature = msipackage::ReadExecutableSignature(*heldFd, trust);
  if (!signature) return Says("Get-AuthenticodeSignature: " + signature.error().Message());
  // The status is tested before the signer, as in the script, so a changed file reports
  // HashMismatch even if its signer's name is wrong too.
  if (signature->status != msipackage::SignatureStatus::kValid) {
    return Says("Authenticode status: " + std::string(StatusName(signature->status)));
  }
  if (!signature->hasSigner) return Says("Signer certificate is missing");
  if (signature->signerSimpleName != publisher) return Says("Signer name: " + signature->signerSimpleName);
  return CheckAnswer{0, ""};
}

// Builds the full command and hands it to AnswerAuthenticodeCheck in this process. The bytes
// proven are those behind heldFd; path is not opened here and serves the environment and the
// messages.
errors::Result<void> CheckAuthenticode(const context::Context& ctx, const std::filesystem::path& path,
                                       const std::string& publisher, int heldFd, const msipackage::Trust& trust) {
  auto system = platform::GetKnownFolder(platform::KnownFolder::kSystem);
  if (!system || system->empty()) return ErrSystemDirectoryUnavailable;
  const AuthenticodeCommand command = BuildAuthenticodeCommand(*system, OwnEnvironment(), path, publisher);
  auto failed = [](const errors::Error& run, std::string_view output) {
    return errors::Errorf("Authenticode check failed: %w: %s", run, std::string(Trim(output)));
  };
  // An ended context ends the check as it would kill the PowerShell process.
  if (auto live = ctx.Err(); !live) return failed(live.error(), "");
  auto answer = AnswerAuthenticodeCheck(command.args, command.env, heldFd, trust);
  // BuildAuthenticodeCommand supplies the arguments that are accepted, so this is reached only if
  // the two stop agreeing.
  if (!answer) return failed(errors::New("exit status 1"), "this machine answers only its own signature check");
  // A context that ended during the check overrides its answer, even a successful one.
  if (auto live = ctx.Err(); !live) return failed(live.error(), answer->output);
  // A wrong signer named X gives "Authenticode check failed: exit status 1: Signer name: X".
  if (answer->exitCode != 0) return failed(errors::Errorf("exit status %d", answer->exitCode), answer->output);
  return errors::Ok();
}

}  // namespace entrypoint
