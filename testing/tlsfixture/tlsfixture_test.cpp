/*
 * Checks the generated certificates with OpenSSL's own verifier, then fetches a page from a
 * running fixture server. The certificate test works on PEM text alone and opens no connection.
 * The server test turns verification off in the client, so it covers serving and stopping but not
 * trust.
 */
#include "tlsfixture/tlsfixture.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

namespace {

// Returns a certificate the caller must free, or null when pem does not parse.
X509* Read(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Verifies the server certificate against the CA for a host, as a TLS
// client would.
int Verify(const tlsfixture::Certificates& certs, const char* ip, const char* dns) {
  X509* ca = Read(certs.ca_cert_pem);
  X509* server = Read(certs.server_cert_pem);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so ca is still freed separately below.
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, server, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // Makes verification also require that the certificate may act as a TLS server, which its
  // serverAuth usage permits.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (ip != nullptr) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
  if (dns != nullptr) X509_VERIFY_PARAM_set1_host(param, dns, 0);
  int ok = X509_verify_cert(ctx);
  // The error code lives in ctx, so it is read before ctx is freed.
  int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(ca);
  X509_free(server);
  return err;
}

TEST(MakeCertificates, ServerCertificateChainsToTheCAForLoopbackNames) {
  auto certs = tlsfixture::MakeCertificates();
  ASSERT_TRUE(certs) << certs.error().Message();
  EXPECT_EQ(Verify(*certs, "127.0.0.1", nullptr), X509_V_OK);
  EXPECT_EQ(Verify(*certs, nullptr, "localhost"), X509_V_OK);
  EXPECT_EQ(Verify(*certs, "127.0.0.2", nullptr), X509_V_ERR_IP_ADDRESS_MISMATCH);
  EXPECT_EQ(Verify(*certs, nullptr, "example.com"), X509_V_ERR_HOSTNAME_MISMATCH);

  // Both CAs carry the same subject name but different keys, so this pairing shows that a matching
  // issuer name is not enough.
  auto other = tlsfixture::MakeCertificates();
  tlsfixture::Certificates mixed = *other;
  mixed.server_cert_pem = certs->server_cert_pem;
  EXPECT_NE(Verify(mixed, "127.0.0.1", nullptr), X509_V_OK);

  tlsfixture::CertificateOptions expired;
  expired.expired = true;
  EXPECT_EQ(Verify(*tlsfixture::MakeCertificates(expired), "127.0.0.1", nullptr), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST(Server, ServesOverTLSOnLoopback) {
  auto server = tlsfixture::Server::Start([](httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& r) { r.set_content("hi", "text/plain"); });
  });
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_GT((*server)->port(), 0);
  EXPECT_EQ((*server)->BaseURL(), "https://127.0.0.1:" + std::to_string((*server)->port()));
  httplib::SSLClient client("127.0.0.1", (*server)->port());
  client.enable_server_certificate_verification(false);
  auto response = client.Get("/hello");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hi");
  (*server)->Stop();
  (*server)->Stop();  // twice is fine
}

}  // namespace
