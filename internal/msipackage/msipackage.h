// The two things Windows tells about a signed installer package that this
// machine must find out by itself: its Authenticode signature and the
// properties of its database.
//
// ReadSignature proves the signature cryptographically against a trust
// store (the system's, or exactly the given certificates) and never trusts
// a certificate merely because the file carries it: osslsigncode checks the
// signed digest of the package and the signer's chain, and the signer's
// simple name and the time stamp (RFC 3161, or the older Authenticode
// counter-signature) are read from the signature's own PKCS #7 structure
// with OpenSSL, the time stamp proved against the same store and bound to
// the signature it counter-signs. A Database reads rows of the package's
// tables with libmsi. Neither changes the file, and a malformed file is a
// failure value: osslsigncode reads the package in a child process; the
// signature it proved is then read from the database with libmsi, while one
// it refused, or one of a signed file that is no database (a cabinet), is
// extracted by osslsigncode (OpenSSL parses only the signature); libmsi (in
// this process) gives an error for a file that is no database, so the
// signature and the database each pass or fail on their own. The verification reads properties only after the signature
// proved the bytes to be the publisher's.
//
//   msipackage::Trust trust{.caFile = "/etc/test-ca.pem"};
//   auto sig = TRY(msipackage::ReadSignature(ctx, package, trust));
//   if (sig.status != msipackage::SignatureStatus::kValid) ...
//   auto db = TRY(msipackage::Database::Open(package));
//   auto name = TRY(db.Property("ProductName"));
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "seam/errors/errors.h"

namespace msipackage {

struct Trust {
  // PEM certificates trusted instead of the system store; empty: the system
  // store.
  std::filesystem::path caFile{};
  // The osslsigncode program; never looked up on PATH, which an elevated
  // caller must not take from the user.
  std::filesystem::path osslsigncode = "/usr/bin/osslsigncode";
};

enum class SignatureStatus {
  kValid,         // signed, the content matches, the signer chains to the store
  kNotSigned,     // no signature at all
  kInvalid,       // anything else: changed after signing, untrusted, unreadable
  kHashMismatch,  // (executables) the content is not what was signed
  kNotTrusted,    // (executables) the signer does not chain to the store for code signing
};

struct Signature {
  SignatureStatus status = SignatureStatus::kInvalid;
  // The signature names its signer's certificate and carries it.
  bool hasSigner = false;
  // The signer's simple name: the subject's common name, else its first
  // organisational unit, organisation or e-mail address (as Windows takes
  // it). A subject with two common names has none.
  std::string signerSimpleName;
  // A time stamp that counter-signs this signature and chains to the store.
  bool hasTimeStamper = false;
};

// Reads and proves the primary signature of the package. Fails only when
// the check itself could not run (osslsigncode missing, ctx ended); every
// fault of the file is a status.
errors::Result<Signature> ReadSignature(const context::Context& ctx, const std::filesystem::path& package,
                                        const Trust& trust);

// The signature form of the maker's executables. A Linux executable has no
// place for a signature, so it is appended, as Linux kernel modules carry
// theirs: the signed content (the file before the signature), the DER of a
// detached PKCS #7 signed-data (the signer's certificate and its chain, one
// signer, optionally an RFC 3161 time stamp among the signer's unsigned
// attributes under kTimeStampAttributeOid), a 12-byte trailer (algorithm,
// hash, key-identifier type 2 for PKCS #7, signer-name length, key-id
// length, three bytes of padding, all zero but the type, then the DER's
// length as a big-endian 32-bit number) and the marker line.
inline constexpr std::string_view kExecutableSignatureMarker = "~Module signature appended~\n";
inline constexpr const char* kTimeStampAttributeOid = "1.3.6.1.4.1.311.3.3.1";

// content followed by der in the form above.
std::string AppendExecutableSignature(std::string_view content, std::string_view der);

// Reads and proves the appended signature of the executable open at fd
// (read from its start, whatever its offset), so that the file proven is
// the file held: the content's digest, the signer's chain to the store for
// code signing (the leaf must allow code signing), its simple name and a
// trusted time stamp. A file without the marker is kNotSigned; a malformed
// signature kInvalid. Fails only when the file cannot be read.
errors::Result<Signature> ReadExecutableSignature(int fd, const Trust& trust);

inline const errors::Error ErrNotAnMsi = errors::New("msipackage: not a Windows Installer database");

// One row of the ServiceInstall table: a service the package installs,
// whose program is the key file of its component.
struct ServiceInstall {
  std::string name;
  std::string startName;   // empty: LocalSystem
  std::string arguments;   // one command-line text
  std::string keyFileName; // the long name of the component's key file
  friend bool operator==(const ServiceInstall&, const ServiceInstall&) = default;
};

// The package's database, open for reading: one open serves every read of
// a caller that reads several rows, where each open would read the
// storage's directory and string pool again. A file that is no database
// fails Open with ErrNotAnMsi.
class Database {
 public:
  static errors::Result<Database> Open(const std::filesystem::path& package);

  // The value of one row of the Property table, or nullopt when there is
  // none.
  errors::Result<std::optional<std::string>> Property(std::string_view name) const;
  // The services the package installs, in table order; none when it has
  // no ServiceInstall table.
  errors::Result<std::vector<ServiceInstall>> ServiceInstalls() const;
  // The UpgradeCode of every row of the Upgrade table, in table order;
  // none when it has no Upgrade table.
  errors::Result<std::vector<std::string>> UpgradeCodes() const;
  // The summary information's template (property 7, "x64;1033"); empty
  // when it has none.
  errors::Result<std::string> Template() const;
  // The bytes of one stream of the storage ("\005DigitalSignature"), or
  // nullopt when there is none; longer than maxBytes fails.
  errors::Result<std::optional<std::string>> Stream(std::string_view name, std::size_t maxBytes) const;

  struct Handle;

 private:
  Database(std::shared_ptr<Handle> handle, std::filesystem::path package)
      : handle_(std::move(handle)), package_(std::move(package)) {}
  std::shared_ptr<Handle> handle_;
  std::filesystem::path package_;
};

// Database::Open(package) and Property(name), for a single read.
errors::Result<std::optional<std::string>> ReadProperty(const std::filesystem::path& package, std::string_view name);

// Database::Open(package) and ServiceInstalls().
errors::Result<std::vector<ServiceInstall>> ReadServiceInstalls(const std::filesystem::path& package);

}  // namespace msipackage
