/*
 * Prepares a temporary folder of executables signed by two separate authorities, and puts
 * signatures into words for comparison. Create makes the folder, the authorities and the unsigned
 * copy that SignExecutables signs from, so it has to come first; CreateWithExecutables adds the
 * usual set on top. A failed copy or signing comes back as an error instead of a half-made object.
 */
#include "msifixture/signedfiles.h"

#include <system_error>

namespace msifixture {

errors::Result<std::unique_ptr<SignedFiles>> SignedFiles::Create() {
  std::unique_ptr<SignedFiles> files(new SignedFiles());
  if (files->path().empty()) return errors::New("msifixture: no temporary folder for the signed files");
  files->authority_ = TRY(Authority::Create());
  files->other_ = TRY(Authority::Create());
  // With an error_code, copy_file reports a failure here instead of throwing.
  std::error_code error;
  std::filesystem::copy_file("/usr/bin/true", *files / "unsigned", error);
  if (error) return errors::New("msifixture: copy an executable to sign: " + error.message());
  return files;
}

errors::Result<std::unique_ptr<SignedFiles>> SignedFiles::CreateWithExecutables() {
  auto files = TRY(Create());
  TRY(files->SignExecutables({
      {.name = "good"},
      {.name = "no-timestamp", .options = {.Timestamp = false}},
      {.name = "other-publisher", .options = {.Publisher = "Somebody Else"}},
      {.name = "other-case", .options = {.Publisher = "ostrevale, llc"}},
      {.name = "untrusted", .byOther = true},
  }));
  std::string changed = files->Read("good");
  // Byte 100 is changed below, so the content needs at least 101 bytes.
  if (changed.size() <= 100) return errors::New("msifixture: the signed executable is too short to change");
  // XOR with 0x01 flips the lowest bit, so 0x41 becomes 0x40. The length stays the same and "good"
  // itself is untouched.
  changed[100] = static_cast<char>(changed[100] ^ 0x01);
  files->Write("changed", changed);
  return files;
}

errors::Result<void> SignedFiles::SignExecutables(std::initializer_list<Signing> signings) const {
  for (const auto& signing : signings) {
    Authority& by = signing.byOther ? other() : authority();
    auto signed_copy = by.SignExecutable(*this / "unsigned", *this / signing.name, signing.options);
    // Stops at the first failure; copies signed before it stay in the folder.
    if (!signed_copy) return errors::Errorf("msifixture: sign %s: %w", signing.name, signed_copy.error());
  }
  return errors::Ok();
}

namespace {

const char* StatusName(msipackage::SignatureStatus status) {
  switch (status) {
    case msipackage::SignatureStatus::kValid:
      return "valid";
    case msipackage::SignatureStatus::kNotSigned:
      return "not signed";
    case msipackage::SignatureStatus::kInvalid:
      return "invalid";
    case msipackage::SignatureStatus::kHashMismatch:
      return "hash mismatch";
    case msipackage::SignatureStatus::kNotTrusted:
      return "not trusted";
  }
  // Reached only by a value that has no case above.
  return "unknown status";
}

// Both Described overloads end here, so equal fields give equal text and a comparison fails only
// on a real difference.
std::string Words(msipackage::SignatureStatus status, bool signer, const std::string& name, bool timestamp) {
  std::string words = StatusName(status);
  words += signer ? ", signer \"" + name + "\"" : ", no signer";
  // A name without a signer is a contradiction, so it is spelled out and cannot pass for a plain
  // "no signer".
  if (!signer && !name.empty()) words += " but a name \"" + name + "\"";
  words += timestamp ? ", time stamp" : ", no time stamp";
  return words;
}

}  // namespace

std::string Described(const msipackage::Signature& signature) {
  return Words(signature.status, signature.hasSigner, signature.signerSimpleName, signature.hasTimeStamper);
}

std::string Described(const ExpectedSignature& expected) {
  return Words(expected.status, expected.signer, expected.name, expected.timestamp);
}

}  // namespace msifixture
