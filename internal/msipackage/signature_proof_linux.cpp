#include "msipackage/signature_proof_linux.h"

#include <openssl/bio.h>
#include <openssl/objects.h>

#include <optional>

namespace msipackage::detail {

namespace {

using VerifyCtxPtr = std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, Deleter<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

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

  if (!ChainsToStore(cert, certs, trust, X509_PURPOSE_TIMESTAMP_SIGN)) return false;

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
  ObjectPtr oid(OBJ_txt2obj(kTimeStampAttributeOid, 1));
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

}  // namespace

StorePtr TrustStore(const Trust& trust) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  int ok = trust.caFile.empty() ? X509_STORE_set_default_paths(store.get())
                                : X509_STORE_load_file(store.get(), trust.caFile.c_str());
  return ok == 1 ? std::move(store) : nullptr;
}

bool ChainsToStore(X509* cert, STACK_OF(X509) * untrusted, const Trust& trust, int purpose) {
  StorePtr store = TrustStore(trust);
  StoreCtxPtr chain(X509_STORE_CTX_new());
  if (!store || !chain || X509_STORE_CTX_init(chain.get(), store.get(), cert, untrusted) != 1) return false;
  X509_STORE_CTX_set_purpose(chain.get(), purpose);
  return X509_verify_cert(chain.get()) == 1;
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

X509* SignerCertificate(PKCS7* p7, PKCS7_SIGNER_INFO* si) {
  return X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                        si->issuer_and_serial->serial);
}

bool HasTrustedTimeStamper(PKCS7* p7, PKCS7_SIGNER_INFO* si, const Trust& trust) {
  return HasTrustedTimeStamp(si, trust) || HasTrustedCounterSignature(p7, si, trust);
}

}  // namespace msipackage::detail
