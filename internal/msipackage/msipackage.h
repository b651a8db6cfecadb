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
// the signature it counter-signs. ReadProperty reads one
// row of the Property table with libmsi. Neither changes the file, and a
// malformed file is a failure value: osslsigncode reads the package in a
// child process, OpenSSL only the signature it extracted, and libmsi (in
// this process) gives an error for a file that is no database. The
// verification reads properties only after the signature proved the bytes
// to be the publisher's.
//
//   msipackage::Trust trust{.caFile = "/etc/test-ca.pem"};
//   auto sig = TRY(msipackage::ReadSignature(ctx, package, trust));
//   if (sig.status != msipackage::SignatureStatus::kValid) ...
//   auto name = TRY(msipackage::ReadProperty(package, "ProductName"));
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
  kValid,      // signed, the content matches, the signer chains to the store
  kNotSigned,  // no signature at all
  kInvalid,    // anything else: changed after signing, untrusted, unreadable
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

inline const errors::Error ErrNotAnMsi = errors::New("msipackage: not a Windows Installer database");

// The value of one row of the Property table, or nullopt when there is
// none. A file that is no database fails with ErrNotAnMsi.
errors::Result<std::optional<std::string>> ReadProperty(const std::filesystem::path& package, std::string_view name);

}  // namespace msipackage
