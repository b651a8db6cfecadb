// The signed files of a test suite, made once for all its tests: a
// temporary folder (removed with them) holding "unsigned", a copy of a
// real executable, and the signed copies the suite asks for, by two
// authorities of its own: authority(), which a verifier trusts by trusting
// its caFile(), and other(), a publisher nobody trusts.
//
//   files = TRY(msifixture::SignedFiles::CreateWithExecutables());
//   TRY(files->SignExecutables({{.name = "near-name", .options = {.Publisher = "Ostrevale LLC"}}}));
//   Verify(*files / "good", {.caFile = files->authority().caFile()});
//
// ExpectedSignature is one row of a table of what reading a file's
// signature must tell; Described puts what was read and what a row wants
// in words a failed comparison shows.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "msifixture/msifixture.h"
#include "msipackage/msipackage.h"
#include "platform/testing/tempdir.h"
#include "seam/errors/errors.h"

namespace msifixture {

class SignedFiles : public platform::testing::TempDir {
 public:
  // The folder, its authorities and "unsigned".
  static errors::Result<std::unique_ptr<SignedFiles>> Create();
  // Create, then the executables every verifier's suite proves: "good" (by
  // authority(), time-stamped), "no-timestamp", "other-publisher" (signed
  // for "Somebody Else"), "other-case" (for "ostrevale, llc"), "untrusted"
  // (by other()) and "changed" (good with one bit of its content flipped
  // after signing).
  static errors::Result<std::unique_ptr<SignedFiles>> CreateWithExecutables();

  Authority& authority() const { return *authority_; }
  Authority& other() const { return *other_; }

  // A signed copy of "unsigned" to make: by authority(), or by other().
  struct Signing {
    const char* name;
    bool byOther = false;
    SignOptions options = {};
  };
  // Makes each; the first failure, naming its file.
  errors::Result<void> SignExecutables(std::initializer_list<Signing> signings) const;

 private:
  SignedFiles() = default;

  std::unique_ptr<Authority> authority_;
  std::unique_ptr<Authority> other_;
};

struct ExpectedSignature {
  const char* file;
  msipackage::SignatureStatus status;
  bool signer;
  std::string name;
  bool timestamp;
};

// "valid, signer \"Ostrevale, LLC\", time stamp" and the like.
std::string Described(const msipackage::Signature& signature);
std::string Described(const ExpectedSignature& expected);

}  // namespace msifixture
