// A real HTTPS server on 127.0.0.1 for tests, with certificates made at
// test time.
//
// MakeCertificates creates a fresh CA and a server certificate for
// 127.0.0.1 and localhost signed by it (OpenSSL, P-256, valid from an hour
// ago for a day); nothing is read from or written to disk. Server starts a
// cpp-httplib SSLServer with them on a random loopback port and serves on a
// thread of its own until it is destroyed. Clients trust the server by
// adding ca_cert_pem to their trusted certificates.
//
//   auto server = TRY(tlsfixture::Server::Start([](httplib::Server& s) {
//     s.Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
//   }));
//   client_options.extra_ca_pem = server->certificates().ca_cert_pem;
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "seam/errors/errors.h"

namespace tlsfixture {

struct Certificates {
  std::string ca_cert_pem;
  std::string ca_key_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

struct CertificateOptions {
  // Subject alternative names of the server certificate.
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  // Already expired (not after one hour ago), to test refusal.
  bool expired = false;
};

errors::Result<Certificates> MakeCertificates(const CertificateOptions& options = {});

class Server {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // Registers routes, binds 127.0.0.1 on a free port and starts serving.
  static errors::Result<std::unique_ptr<Server>> Start(Routes routes, Certificates certificates);
  // The same with fresh certificates from MakeCertificates().
  static errors::Result<std::unique_ptr<Server>> Start(Routes routes);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string BaseURL() const;
  const Certificates& certificates() const { return certificates_; }
  // Stops serving and waits for the serving thread; also done by the
  // destructor. Handlers that block must be released first.
  void Stop();

 private:
  Server() = default;
  Certificates certificates_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tlsfixture
