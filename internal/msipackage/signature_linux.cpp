#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <memory>
#include <system_error>

#include "msipackage/msipackage.h"
#include "msipackage/signature_proof_linux.h"
#include "platform/files.h"
#include "platform/process.h"

namespace msipackage {

namespace {

// What osslsigncode prints is only read by a person; a cap keeps it small.
constexpr std::size_t kToolOutputLimit = 64 * 1024;
// An Authenticode signature is a few kilobytes; a certificate chain more.
constexpr std::size_t kMaxSignatureBytes = 1 << 20;
// The storage stream that holds an installer package's signature.
constexpr std::string_view kSignatureStream = "\005DigitalSignature";

using detail::PKCS7Ptr;

// A private scratch folder, removed with what it holds.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvantide-signature-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The signature of a package, as osslsigncode extracts it in its own
// process: for one the tool refused, so that this one never parses a file
// whose signature did not hold, and for a signed file that is no database
// (a signed cabinet), whose signature lies outside any stream.
errors::Result<std::string> ExtractedSignatureBytes(const context::Context& ctx, const std::filesystem::path& package,
                                                    const Trust& trust) {
  ScratchFolder scratch;
  if (scratch.path().empty()) return errors::New("msipackage: no scratch folder for the signature");
  const auto der_path = scratch.path() / "signature.der";
  const platform::ProcessOptions options{.outputLimit = kToolOutputLimit};
  auto extracted = TRY(platform::RunProcess(
      ctx, trust.osslsigncode, {"extract-signature", "-in", package.string(), "-out", der_path.string()}, options));
  std::string der;
  if (extracted.exitCode == 0) {
    auto fd = platform::OpenNoFollow(der_path);
    if (fd) {
      auto bytes = platform::ReadAll(fd->get(), kMaxSignatureBytes);
      if (bytes) der = std::move(*bytes);
    }
  }
  return der;
}

// The signature osslsigncode proved. A proved database's signature is read
// from its signature stream in this process, where a second run of the
// tool would only start another process to copy it out. Whether the file
// is a database is not this check's question: a proved file that is none
// has its signature extracted by the tool, so that the signature passes
// here and the database fails at its own step.
errors::Result<std::string> ProvedSignatureBytes(const context::Context& ctx, const std::filesystem::path& package,
                                                 const Trust& trust) {
  auto db = Database::Open(package);
  if (!db) return ExtractedSignatureBytes(ctx, package, trust);
  auto bytes = db->Stream(kSignatureStream, kMaxSignatureBytes);
  if (!bytes || !*bytes) return std::string();
  return std::move(**bytes);
}

}  // namespace

errors::Result<Signature> ReadSignature(const context::Context& ctx, const std::filesystem::path& package,
                                        const Trust& trust) {
  Signature signature;
  std::vector<std::string> verify = {"verify", "-in", package.string()};
  if (!trust.caFile.empty()) {
    verify.insert(verify.end(), {"-CAfile", trust.caFile.string(), "-TSA-CAfile", trust.caFile.string()});
  }
  const platform::ProcessOptions options{.outputLimit = kToolOutputLimit};
  auto verified = TRY(platform::RunProcess(ctx, trust.osslsigncode, verify, options));

  const std::string der = verified.exitCode == 0 ? TRY(ProvedSignatureBytes(ctx, package, trust))
                                                 : TRY(ExtractedSignatureBytes(ctx, package, trust));
  if (der.empty()) {
    signature.status = verified.exitCode == 0 ? SignatureStatus::kInvalid : SignatureStatus::kNotSigned;
    return signature;
  }

  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return signature;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
  // Authenticode signs with exactly one signer.
  if (sk_PKCS7_SIGNER_INFO_num(signers) != 1) return signature;
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  signature.status = verified.exitCode == 0 ? SignatureStatus::kValid : SignatureStatus::kInvalid;
  if (X509* signer = detail::SignerCertificate(p7.get(), si); signer != nullptr) {
    signature.hasSigner = true;
    signature.signerSimpleName = detail::SimpleName(signer);
  }
  signature.hasTimeStamper = detail::HasTrustedTimeStamper(p7.get(), si, trust);
  return signature;
}

}  // namespace msipackage
