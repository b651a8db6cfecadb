/*
 * Builds a throwaway certificate authority and server certificate in memory with OpenSSL and runs
 * an HTTPS server on loopback with them. MakeCertificates generates the keys, signs both
 * certificates and returns them as PEM text. Server::Start parses the server half of that text
 * back into OpenSSL objects, hands them to the cpp-httplib server, binds a port and listens on a
 * separate thread. It hands back a server only once that thread is serving. Stop ends the
 * listening loop before it joins the thread, and the destructor takes the same path.
 */
#include "tlsfixture/tlsfixture.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tlsfixture {

namespace {

// One overload for each OpenSSL type lets a single stateless deleter serve the aliases below, so
// an early return through TRY or Fail frees whatever was made so far.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter>;

// Takes the oldest code from this thread's OpenSSL error queue, then clears the rest so that a
// later failure does not report a leftover of this one. With an empty queue the text stays
// "unknown".
errors::Error Fail(std::string_view what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return errors::Errorf("tlsfixture: %s: %s", what, text);
}

errors::Result<Key> NewKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail("generate key");
  return key;
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The
// context supplies the certificates from which "hash" and "keyid" are computed, so cert must
// already have its public key.
errors::Result<void> AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext still frees its own object; -1 appends at the end.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return Fail("add extension " + value);
  return errors::Ok();
}

// A certificate for subject_key, issued by issuer (itself when null).
errors::Result<Cert> MakeCert(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer,
                              EVP_PKEY* issuer_key, bool ca, const std::string& san, bool expired) {
  Cert cert(X509_new());
  if (!cert) return Fail("new certificate");
  // The version field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail("serial");
  // With the top bit clear, the serial fits 16 bytes in DER: a first byte of 0xff becomes 0x7f and
  // needs no leading zero to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Offsets are seconds from now. The expired certificate was valid from 172800 seconds ago until
  // 3600 seconds ago, so it is refused for its end date and not for its start.
  if (expired) {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -3600);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvantide tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate copies its own subject as issuer name, so the subject must
  // be filled in before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), subject_key);
  if (ca) {
    TRY(AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE"));
    TRY(AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign"));
    TRY(AddExt(cert.get(), signer, NID_subject_key_identifier, "hash"));
  } else {
    TRY(AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE"));
    TRY(AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature"));
    TRY(AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth"));
    TRY(AddExt(cert.get(), signer, NID_subject_key_identifier, "hash"));
    // Copies the signer's subject key identifier, which the CA received in the branch above.
    TRY(AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid"));
    if (!san.empty()) TRY(AddExt(cert.get(), signer, NID_subject_alt_name, san));
  }
  // Signing comes last because the signature covers the fields and extensions set above; changing
  // one afterwards would invalidate it. The return value is the signature's size, 0 on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return Fail("sign certificate");
  return cert;
}

errors::Result<std::string> CertPEM(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail("write certificate");
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminating zero, so the text is copied by
  // length before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// No cipher or passphrase is passed, so the key is written unencrypted and ReadKey can load it
// without a prompt.
errors::Result<std::string> KeyPEM(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("write key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The BIO reads pem in place instead of copying it, so pem must stay alive and unchanged until
// parsing is done.
errors::Result<Cert> ReadCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail("read certificate");
  return cert;
}

errors::Result<Key> ReadKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail("read key");
  return key;
}

}  // namespace

errors::Result<Certificates> MakeCertificates(const CertificateOptions& options) {
  Key ca_key = TRY(NewKey());
  // The CA signs itself: a null issuer together with its own key as the issuer key.
  Cert ca = TRY(MakeCert(ca_key.get(), "Quorvantide Test CA", nullptr, ca_key.get(), true, "", false));
  Key server_key = TRY(NewKey());
  std::string san;
  for (const auto& dns : options.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : options.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  std::string common_name = options.ip_addresses.empty() ? "localhost" : options.ip_addresses.front();
  Cert server = TRY(MakeCert(server_key.get(), common_name, ca.get(), ca_key.get(), false, san, options.expired));
  Certificates out;
  out.ca_cert_pem = TRY(CertPEM(ca.get()));
  out.ca_key_pem = TRY(KeyPEM(ca_key.get()));
  out.server_cert_pem = TRY(CertPEM(server.get()));
  out.server_key_pem = TRY(KeyPEM(server_key.get()));
  return out;
}

errors::Result<std::unique_ptr<Server>> Server::Start(Routes routes) {
  Certificates certificates = TRY(MakeCertificates());
  return Start(std::move(routes), std::move(certificates));
}

errors::Result<std::unique_ptr<Server>> Server::Start(Routes routes, Certificates certificates) {
  Cert cert = TRY(ReadCert(certificates.server_cert_pem));
  Key key = TRY(ReadKey(certificates.server_key_pem));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Server> server(new Server());
  server->certificates_ = std::move(certificates);
  // The server takes its own references to the certificate and key.
  server->server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server->server_->is_valid()) return errors::New("tlsfixture: TLS server setup failed");
  // As web servers answer: the head and a small body go out at once
  // instead of waiting behind the client's delayed acknowledgement.
  server->server_->set_tcp_nodelay(true);
  // Routes are registered before the listening thread exists, so no request can arrive while they
  // are being added. An empty function is skipped.
  if (routes) routes(*server->server_);
  // Binding on the calling thread makes the port known, and a failure reportable, before the
  // thread starts.
  server->port_ = server->server_->bind_to_any_port("127.0.0.1");
  if (server->port_ <= 0) return errors::New("tlsfixture: cannot bind 127.0.0.1");
  httplib::SSLServer* raw = server->server_.get();
  server->thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only reaches a server that already listens, so Start returns
  // once it does; then Stop can never be lost.
  for (int waited = 0; !raw->is_running(); ++waited) {
    // Gives up after 5000 sleeps of at least a millisecond each, so after five seconds or somewhat
    // more.
    if (waited == 5000) return errors::New("tlsfixture: server did not start listening");  // destructor joins
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server;
}

Server::~Server() { Stop(); }

std::string Server::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

// The joinable check lets Stop run again, as the destructor does after an explicit call. stop()
// has to come first, since join waits for the listening loop to return.
void Server::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tlsfixture
