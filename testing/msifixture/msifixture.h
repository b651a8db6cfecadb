// Real signed Windows Installer packages for tests, made at test time.
//
// An Authority is a test certificate authority of its own (made with the
// openssl tool in a private temporary folder, removed with it) that issues
// code-signing certificates for any publisher name and runs an RFC 3161
// time-stamping authority on 127.0.0.1 (answers of "openssl ts -reply"),
// so nothing leaves the machine. Build turns a Package into an MSI with
// wixl (the caller chooses its properties and its files, laid out under
// "<Program Files>/<Manufacturer>/<ProductName>/"); Sign signs it with
// osslsigncode, time-stamped unless told otherwise; GraftTimeStamp moves a
// time stamp onto a signature it was not made for. A verifier trusts the
// authority by trusting caFile(). A second Authority is a publisher nobody
// trusts.
//
//   auto authority = TRY(msifixture::Authority::Create());
//   auto msi = TRY(authority->BuildSigned({.ProductName = "Saxel"}, dir / "saxel.msi"));
//   trust.caFile = authority->caFile();
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "seam/errors/errors.h"

namespace httplib {
class Server;
}

namespace msifixture {

// A Windows service whose program is the file that declares it (the
// ServiceInstall table of the package).
struct ServiceSpec {
  std::string Name;
  std::string Account;    // the start name; empty is LocalSystem
  std::string Arguments;  // one command-line text
};

struct File {
  // Relative to the product's folder, "/"-separated ("bin/zevko.exe").
  std::string Path;
  std::string Content;
  std::optional<ServiceSpec> Service = std::nullopt;
};

struct Package {
  std::string ProductName = "Zevko";
  std::string Manufacturer = "Ostrevale";
  std::string Version = "1.2.3";
  std::string UpgradeCode = "{5E2D7C41-9A3B-4F68-B1C7-2D94E0A6F853}";
  // "*" lets wixl make a fresh one.
  std::string ProductCode = "*";
  // wixl's architecture: "x64" gives the template "x64;1033", "x86"
  // "Intel;1033".
  std::string Architecture = "x64";
  // The UpgradeCode of each row of the Upgrade table (each row finds every
  // older version of that code); none leaves the table out.
  std::vector<std::string> UpgradeRows = {};
  std::vector<File> Files = {{"zevko.exe", "#!/bin/sh\necho zevko\n"}};
  // Laid out under "<Program Files>/<Manufacturer>/", beside the
  // product's folder ("libexec/helper").
  std::vector<File> MakerFiles = {};
};

struct SignOptions {
  // The common name of the code-signing certificate's subject.
  std::string Publisher = "Ostrevale, LLC";
  // A whole subject in openssl's "/KEY=value" form, in place of Publisher.
  std::string Subject = "";
  bool Timestamp = true;
  // Another time-stamping authority (another Authority's TimestampURL).
  std::string TimestampURL = "";
  // The older Authenticode counter-signature in place of RFC 3161.
  bool LegacyTimestamp = false;
};

class Authority {
 public:
  // The authority's working files lie in a new temporary folder, or in
  // folder (made anew, a leftover of a process that ended without its
  // destructor removed first): a test machine's own folder, which its test
  // removes whichever way the machine ended.
  static errors::Result<std::unique_ptr<Authority>> Create();
  static errors::Result<std::unique_ptr<Authority>> Create(const std::filesystem::path& folder);
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // The PEM certificate of the authority, to trust.
  const std::filesystem::path& caFile() const { return ca_file_; }
  // "http://127.0.0.1:<port>/" of the time-stamping authority (RFC 3161);
  // the legacy Authenticode protocol is served at "legacy" below it.
  std::string TimestampURL() const;

  // Writes the MSI of package at out.
  errors::Result<void> Build(const Package& package, const std::filesystem::path& out);
  // Signs the MSI at in into out (which may not be in).
  errors::Result<void> Sign(const std::filesystem::path& in, const std::filesystem::path& out,
                            const SignOptions& options = {});
  // Build, then Sign into out.
  errors::Result<std::filesystem::path> BuildSigned(const Package& package, const std::filesystem::path& out,
                                                    const SignOptions& options = {});
  // Writes at out the executable at in followed by its signature in the
  // maker's appended form (msipackage::AppendExecutableSignature): a
  // detached PKCS #7 signature of the whole file by the code-signing
  // certificate options name, carrying that certificate and the
  // authority's, time-stamped (RFC 3161, by this authority's time-stamping
  // certificate) unless told otherwise. TimestampURL and LegacyTimestamp do
  // not apply.
  errors::Result<void> SignExecutable(const std::filesystem::path& in, const std::filesystem::path& out,
                                      const SignOptions& options = {});
  // Writes at out the signed package onto, its signature unchanged but for
  // the time stamp (RFC 3161 or legacy), which is that of the signed package
  // from: genuine and trusted, but over another signature's value.
  errors::Result<void> GraftTimeStamp(const std::filesystem::path& from, const std::filesystem::path& onto,
                                      const std::filesystem::path& out);

 private:
  Authority() = default;
  static errors::Result<std::unique_ptr<Authority>> Start(const std::filesystem::path& folder);
  errors::Result<std::filesystem::path> SignerFor(const std::string& subject);
  // The RFC 3161 time-stamp token (DER) over value.
  errors::Result<std::string> TimeStampToken(const std::string& value);
  // The Base64 answer of the legacy protocol to a Base64 request.
  errors::Result<std::string> LegacyAnswer(const std::string& request);

  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::Server> tsa_;
  std::thread tsa_thread_;
  int tsa_port_ = 0;
  std::mutex mu_;  // guards signers_ and counter_, and serialises the time-stamp answers
  std::map<std::string, std::filesystem::path> signers_;
  int counter_ = 0;
};

}  // namespace msifixture
