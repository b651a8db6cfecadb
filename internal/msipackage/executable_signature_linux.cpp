/*
 * Appends a detached PKCS #7 signature to an executable and proves one read back from an open
 * file. The file is split from its end into content, signature, trailer and marker; the signature
 * is then parsed, checked against the content, and only after that is its signer's chain judged.
 * Each stage that fails returns the result filled so far, so the status tells how far the proof
 * came. Errors are kept for files that cannot be read.
 */
#include <openssl/bio.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdint>

#include "msipackage/msipackage.h"
#include "msipackage/signature_proof_linux.h"
#include "platform/files.h"
#include "platform/syserror.h"

namespace msipackage {

namespace {

// Eight header bytes, then the signature's length in four bytes, high byte first.
constexpr std::size_t kTrailerBytes = 12;
constexpr unsigned char kKeyIdPkcs7 = 2;
// A signature with its chain is a few kilobytes.
constexpr std::size_t kMaxAppendedSignatureBytes = 1 << 20;
// The content is read whole to be digested; an executable of the maker is
// far below this.
constexpr std::size_t kMaxExecutableBytes = std::size_t{1} << 30;

// Both are views into the buffer given to Split and must not outlive it.
struct Appended {
  std::string_view content;
  std::string_view der;
};

// Without the marker at its very end a file is unsigned; with the marker but no usable trailer it
// is malformed.
enum class Form { kUnsigned, kMalformed, kAppended };

Form Split(std::string_view file, Appended& out) {
  const std::string_view marker = kExecutableSignatureMarker;
  if (!file.ends_with(marker)) return Form::kUnsigned;
  if (file.size() < marker.size() + kTrailerBytes) return Form::kMalformed;
  auto trailer = reinterpret_cast<const unsigned char*>(file.data() + file.size() - marker.size() - kTrailerBytes);
  // Of the eight header bytes only the third is set, to the PKCS #7 id; any other value is
  // refused.
  for (std::size_t i = 0; i < 8; ++i) {
    if (trailer[i] != (i == 2 ? kKeyIdPkcs7 : 0)) return Form::kMalformed;
  }
  std::uint64_t length = (std::uint64_t{trailer[8]} << 24) | (std::uint64_t{trailer[9]} << 16) |
                         (std::uint64_t{trailer[10]} << 8) | std::uint64_t{trailer[11]};
  const std::size_t before = file.size() - marker.size() - kTrailerBytes;
  // The last test keeps before - length from wrapping below zero: with 5000 bytes before the
  // trailer and a length of 3000, the content is the first 2000 bytes.
  if (length == 0 || length > kMaxAppendedSignatureBytes || length > before) return Form::kMalformed;
  out.content = file.substr(0, before - length);
  out.der = file.substr(before - length, length);
  return Form::kAppended;
}

bool AllowsCodeSigning(X509* cert) {
  // OpenSSL answers with all bits set when a certificate lacks the extension, so only an extension
  // that is present can restrict the use.
  const std::uint32_t eku = X509_get_extended_key_usage(cert);
  const std::uint32_t ku = X509_get_key_usage(cert);
  return (eku & XKU_CODE_SIGN) != 0 && (ku & KU_DIGITAL_SIGNATURE) != 0;
}

}  // namespace

// Split reads the result back only if der holds between 1 and kMaxAppendedSignatureBytes bytes.
std::string AppendExecutableSignature(std::string_view content, std::string_view der) {
  std::string out;
  out.reserve(content.size() + der.size() + kTrailerBytes + kExecutableSignatureMarker.size());
  out.append(content);
  out.append(der);
  const auto length = static_cast<std::uint32_t>(der.size());
  const char trailer[kTrailerBytes] = {0, 0, static_cast<char>(kKeyIdPkcs7), 0, 0, 0, 0, 0,
                                       static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                       static_cast<char>(length >> 8), static_cast<char>(length)};
  out.append(trailer, kTrailerBytes);
  out.append(kExecutableSignatureMarker);
  return out;
}

errors::Result<Signature> ReadExecutableSignature(int fd, const Trust& trust) {
  // The descriptor may stand anywhere, even at the end after an earlier proof, so reading starts
  // from the top.
  if (::lseek(fd, 0, SEEK_SET) != 0) return platform::MakeSysError("lseek", "", errno);
  const std::string file = TRY(platform::ReadAll(fd, kMaxExecutableBytes));

  Signature signature;
  Appended appended;
  switch (Split(file, appended)) {
    case Form::kUnsigned:
      signature.status = SignatureStatus::kNotSigned;
      return signature;
    case Form::kMalformed:
      // The status is still the one a new Signature starts with, which the tests expect to be
      // kInvalid.
      return signature;
    case Form::kAppended:
      break;
  }
  // d2i_PKCS7 moves the pointer it is given, so it gets one of its own.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(appended.der.data());
  detail::PKCS7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(appended.der.size())));
  // A detached signature carries no content itself; what it covers must be the bytes in front of
  // it.
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || PKCS7_get_detached(p7.get()) != 1) return signature;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
  // With exactly one signer, the name, the chain and the time stamp all speak of the same one.
  if (sk_PKCS7_SIGNER_INFO_num(signers) != 1) return signature;
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  X509* signer = detail::SignerCertificate(p7.get(), si);
  if (signer == nullptr) return signature;
  signature.hasSigner = true;
  signature.signerSimpleName = detail::SimpleName(signer);

  // The digest and the signature value first, the chain after: a changed
  // file is a hash mismatch whoever signed it.
  detail::BioPtr content(BIO_new_mem_buf(appended.content.data(), static_cast<int>(appended.content.size())));
  if (!content) return signature;
  // PKCS7_NOVERIFY leaves out the chain, which is judged below, and PKCS7_BINARY keeps the bytes
  // from being treated as text.
  if (PKCS7_verify(p7.get(), nullptr, nullptr, content.get(), nullptr, PKCS7_BINARY | PKCS7_NOVERIFY) != 1) {
    signature.status = SignatureStatus::kHashMismatch;
    return signature;
  }
  if (!detail::ChainsToStore(signer, p7->d.sign->cert, trust, X509_PURPOSE_ANY) || !AllowsCodeSigning(signer)) {
    signature.status = SignatureStatus::kNotTrusted;
    return signature;
  }
  signature.status = SignatureStatus::kValid;
  // The time stamp is looked at last and does not change the status: a garbled one leaves the
  // signature valid.
  signature.hasTimeStamper = detail::HasTrustedTimeStamper(p7.get(), si, trust);
  return signature;
}

}  // namespace msipackage
