#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <memory>
#include <system_error>

#include "msipackage/msipackage.h"
#include "platform/files.h"
#include "platform/process.h"

namespace msipackage {

namespace {

// An RFC 3161 time stamp, as Authenticode carries it among the signer's
// unsigned attributes.
constexpr const char* kRfc3161TimeStampOid = "1.3.6.1.4.1.311.3.3.1";
// What osslsigncode prints is only read by a person; a cap keeps it small.
constexpr std::size_t kToolOutputLimit = 64 * 1024;
// An Authenticode signature is a few kilobytes; a certificate chain more.
constexpr std::size_t kMaxSignatureBytes = 1 << 20;
// The storage stream that holds an installer package's signature.
constexpr std::string_view kSignatureStream = "\005DigitalSignature";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKCS7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using VerifyCtxPtr = std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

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

std::string Utf8Of(const ASN1_STRING* value) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, value);
  if (n < 0) return {};
  std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return text;
}

// The first value of the attribute nid in name; "many" is set when it
// occurs more than once.
std::optional<std::string> NameEntry(const X509_NAME* name, int nid, bool* many = nullptr) {
  std::optional<std::string> first;
  int count = 0;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != nid) continue;
    if (count++ == 0) first = Utf8Of(X509_NAME_ENTRY_get_data(entry));
  }
  if (many != nullptr) *many = count > 1;
  return first;
}

// Windows' simple name of a subject: its common name, else the first
// organisational unit, organisation or e-mail address. Two common names
// leave it open which one a reader would take, so such a subject has none.
std::string SimpleName(const X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  bool many = false;
  if (auto cn = NameEntry(subject, NID_commonName, &many)) return many ? std::string() : *cn;
  for (int nid : {NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    if (auto value = NameEntry(subject, nid)) return *value;
  }
  return {};
}

StorePtr TrustStore(const Trust& trust) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  int ok = trust.caFile.empty() ? X509_STORE_set_default_paths(store.get())
                                : X509_STORE_load_file(store.get(), trust.caFile.c_str());
  return ok == 1 ? std::move(store) : nullptr;
}

using SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, Deleter<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Whether si carries an Authenticode counter-signature (the form older than
// RFC 3161): a signer whose certificate, among those the signature carries,
// chains to the store for time stamping, and whose signed attributes hold
// the digest of si's signature value.
bool HasTrustedCounterSignature(PKCS7* p7, PKCS7_SIGNER_INFO* si, const Trust& trust) {
  ASN1_TYPE* value = PKCS7_get_attribute(si, NID_pkcs9_countersignature);
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return false;
  const unsigned char* der = value->value.sequence->data;
  SignerInfoPtr counter(d2i_PKCS7_SIGNER_INFO(nullptr, &der, value->value.sequence->length));
  if (!counter || counter->auth_attr == nullptr) return false;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  X509* cert = X509_find_by_issuer_and_serial(certs, counter->issuer_and_serial->issuer,
                                              counter->issuer_and_serial->serial);
  if (cert == nullptr) return false;

  StorePtr store = TrustStore(trust);
  StoreCtxPtr chain(X509_STORE_CTX_new());
  if (!store || !chain || X509_STORE_CTX_init(chain.get(), store.get(), cert, certs) != 1) return false;
  X509_STORE_CTX_set_purpose(chain.get(), X509_PURPOSE_TIMESTAMP_SIGN);
  if (X509_verify_cert(chain.get()) != 1) return false;

  // PKCS7_signatureVerify takes the counter-signed bytes through a digest
  // BIO of the counter-signer's algorithm.
  const EVP_MD* md = EVP_get_digestbyobj(counter->digest_alg->algorithm);
  if (md == nullptr) return false;
  BioPtr digest(BIO_new(BIO_f_md()));
  if (!digest || BIO_set_md(digest.get(), md) != 1) return false;
  BIO* sink = BIO_new(BIO_s_null());
  if (sink == nullptr) return false;
  BIO_push(digest.get(), sink);
  const ASN1_OCTET_STRING* signed_value = si->enc_digest;
  if (BIO_write(digest.get(), signed_value->data, signed_value->length) != signed_value->length) return false;
  return PKCS7_signatureVerify(digest.get(), p7, counter.get(), cert) == 1;
}

// Whether si carries an RFC 3161 time stamp over its own signature value,
// signed by an authority that chains to the store.
bool HasTrustedTimeStamp(PKCS7_SIGNER_INFO* si, const Trust& trust) {
  ObjectPtr oid(OBJ_txt2obj(kRfc3161TimeStampOid, 1));
  if (!oid) return false;
  STACK_OF(X509_ATTRIBUTE)* attributes = si->unauth_attr;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attribute), oid.get()) != 0) continue;
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
    const unsigned char* der = value->value.sequence->data;
    PKCS7Ptr token(d2i_PKCS7(nullptr, &der, value->value.sequence->length));
    if (!token || !PKCS7_type_is_signed(token.get())) continue;

    StorePtr store = TrustStore(trust);
    VerifyCtxPtr verify(TS_VERIFY_CTX_new());
    if (!store || !verify) return false;
    // The imprint is the digest of the signature value it counter-signs.
    const ASN1_OCTET_STRING* signed_value = si->enc_digest;
    BIO* data = BIO_new(BIO_s_mem());
    if (data == nullptr) return false;
    if (BIO_write(data, signed_value->data, signed_value->length) != signed_value->length) {
      BIO_free(data);
      return false;
    }
    TS_VERIFY_CTX_set_flags(verify.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    TS_VERIFY_CTX_set_store(verify.get(), store.release());  // owned by the context from here
    TS_VERIFY_CTX_set_data(verify.get(), data);
    if (TS_RESP_verify_token(verify.get(), token.get()) == 1) return true;
  }
  return false;
}

// The signature osslsigncode proved, read from the package's signature
// stream in this process: the file is known to be a signed database, and a
// second run of the tool would only start another process to copy it out.
std::string ProvedSignatureBytes(const std::filesystem::path& package) {
  auto db = Database::Open(package);
  if (!db) return std::string();
  auto bytes = db->Stream(kSignatureStream, kMaxSignatureBytes);
  if (!bytes || !*bytes) return std::string();
  return std::move(**bytes);
}

// The signature of a package osslsigncode refused, if it carries one: the
// tool extracts it in its own process, so that this one never parses a
// file whose signature did not hold.
errors::Result<std::string> RefusedSignatureBytes(const context::Context& ctx, const std::filesystem::path& package,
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

  const std::string der =
      verified.exitCode == 0 ? ProvedSignatureBytes(package) : TRY(RefusedSignatureBytes(ctx, package, trust));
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
  X509* signer = X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                                si->issuer_and_serial->serial);
  if (signer != nullptr) {
    signature.hasSigner = true;
    signature.signerSimpleName = SimpleName(signer);
  }
  signature.hasTimeStamper = HasTrustedTimeStamp(si, trust) || HasTrustedCounterSignature(p7.get(), si, trust);
  return signature;
}

}  // namespace msipackage
