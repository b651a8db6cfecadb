// The pieces of a signature proof that every signed form shares: the trust
// store, the signer chain, the signer's simple name and the time stamps
// that counter-sign a signer. Each form (an installer package, an
// executable) finds its PKCS #7 signature in its own way and hands it here.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "msipackage/msipackage.h"

namespace msipackage::detail {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKCS7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The system store, or exactly the certificates of trust.caFile.
StorePtr TrustStore(const Trust& trust);

// Whether cert chains to the store through the certificates the signature
// carries (untrusted), checked for purpose (X509_PURPOSE_...).
bool ChainsToStore(X509* cert, STACK_OF(X509) * untrusted, const Trust& trust, int purpose);

// Windows' simple name of a certificate's subject.
std::string SimpleName(const X509* cert);

// The certificate of si among those p7 carries, or null.
X509* SignerCertificate(PKCS7* p7, PKCS7_SIGNER_INFO* si);

// Whether si carries a time stamp (RFC 3161, or the older Authenticode
// counter-signature) over its own signature value that chains to the store.
bool HasTrustedTimeStamper(PKCS7* p7, PKCS7_SIGNER_INFO* si, const Trust& trust);

}  // namespace msipackage::detail
