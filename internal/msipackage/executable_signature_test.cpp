/*
 * Checks the byte layout of an appended signature and what the reader reports for good, foreign
 * and damaged executables. The suite makes its files once: signed ones come from the fixture, and
 * damaged ones are cut from "good" by offsets counted back from its end. The tests share these
 * files and must leave them unchanged; the one that replaces a file works on a copy.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "msifixture/signedfiles.h"
#include "msipackage/msipackage.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"

namespace msipackage {
namespace {

using namespace std::string_literals;

TEST(ExecutableSignatureForm, TheSignatureTrailerAndMarkerFollowTheContent) {
  // The literals are split because \x7f would otherwise take the E as another hex digit; the s
  // suffix keeps the zero bytes.
  EXPECT_EQ(AppendExecutableSignature("\x7f" "ELF", "DER"),
            "\x7f" "ELF" "DER" "\0\0\x02\0\0\0\0\0\0\0\0\x03"s "~Module signature appended~\n");
  // A length of 0x010203, that is 66051, has three different bytes, so a wrong byte order would
  // show. The substr skips the signature itself.
  EXPECT_EQ(AppendExecutableSignature("", std::string(0x010203, 'x')).substr(0x010203),
            "\0\0\x02\0\0\0\0\0\0\x01\x02\x03"s "~Module signature appended~\n");
}

// Copies of a real executable, signed and broken in every way a verifier
// must notice, made once for the suite.
class Executables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto files = msifixture::SignedFiles::CreateWithExecutables();
    ASSERT_TRUE(files) << files.error().Message();
    files_ = std::move(*files);

    const std::string good = files_->Read("good");
    // The signature of another file in front of this one's content.
    const std::string marker(kExecutableSignatureMarker);
    const std::string content = files_->Read("unsigned");
    // The signature stays at the end and parses, but the content it covers has grown by two bytes
    // in front.
    files_->Write("appended-to-other", "#!" + good);
    // The twelve bytes before the marker are now the executable's own end rather than a trailer.
    files_->Write("marker-only", content + marker);
    std::string too_long = good;
    // This is the high byte of the length, which becomes at least 0x7f000000, far above the limit
    // Split allows.
    too_long[too_long.size() - marker.size() - 4] = '\x7f';
    files_->Write("length-past-start", too_long);
    std::string wrong_type = good;
    // The third trailer byte holds the signature type, where Split accepts only 2.
    wrong_type[wrong_type.size() - marker.size() - 12 + 2] = 1;
    files_->Write("not-pkcs7", wrong_type);
    // The last bytes of the signature are the time stamp's, which no
    // signature covers; its first are the structure's own.
    const std::size_t der_end = good.size() - marker.size() - 12;
    std::string stamp = good;
    // Eight bytes replace eight, so the length in the trailer still fits and the signature is
    // found as before.
    stamp.replace(der_end - 8, 8, "garbage!");
    files_->Write("garbled-time-stamp", stamp);
    // Reads only the low two bytes of the length, enough for a signature under 65536 bytes: 0x0b
    // and 0xb8 give 3000.
    const std::size_t der_start = der_end - ((static_cast<unsigned char>(good[der_end + 10]) << 8) |
                                             static_cast<unsigned char>(good[der_end + 11]));
    std::string garbage = good;
    // The trailer still fits, so Split accepts the file and the failure comes from parsing the
    // signature.
    garbage.replace(der_start, 8, "garbage!");
    files_->Write("garbled-signature", garbage);
    files_->Write("empty", "");
  }
  static void TearDownTestSuite() { files_.reset(); }
  static std::filesystem::path path(const char* name) { return *files_ / name; }
  static Trust trust() { return {.caFile = files_->authority().caFile()}; }
  // The descriptor is closed on return; the Signature does not depend on it.
  static errors::Result<Signature> Read(const std::filesystem::path& file, const Trust& with) {
    auto fd = TRY(platform::OpenNoFollow(file));
    return ReadExecutableSignature(fd.get(), with);
  }

  // Set up once and shared by the whole suite, so it has to be static.
  inline static std::unique_ptr<msifixture::SignedFiles> files_;
};

TEST_F(Executables, Signatures) {
  // A signer is named as soon as its certificate is found, so untrusted and changed files still
  // carry the name. The time stamp is reported only for a valid signature.
  const msifixture::ExpectedSignature cases[] = {
      {"good", SignatureStatus::kValid, true, "Ostrevale, LLC", true},
      {"no-timestamp", SignatureStatus::kValid, true, "Ostrevale, LLC", false},
      {"other-publisher", SignatureStatus::kValid, true, "Somebody Else", true},
      {"other-case", SignatureStatus::kValid, true, "ostrevale, llc", true},
      // The file carries its whole chain; only the store decides.
      {"untrusted", SignatureStatus::kNotTrusted, true, "Ostrevale, LLC", false},
      {"changed", SignatureStatus::kHashMismatch, true, "Ostrevale, LLC", false},
      {"appended-to-other", SignatureStatus::kHashMismatch, true, "Ostrevale, LLC", false},
      {"unsigned", SignatureStatus::kNotSigned, false, "", false},
      {"empty", SignatureStatus::kNotSigned, false, "", false},
      {"marker-only", SignatureStatus::kInvalid, false, "", false},
      {"length-past-start", SignatureStatus::kInvalid, false, "", false},
      {"not-pkcs7", SignatureStatus::kInvalid, false, "", false},
      {"garbled-signature", SignatureStatus::kInvalid, false, "", false},
      {"garbled-time-stamp", SignatureStatus::kValid, true, "Ostrevale, LLC", false},
  };
  for (const auto& c : cases) {
    auto sig = Read(path(c.file), trust());
    ASSERT_TRUE(sig) << c.file << ": " << sig.error().Message();
    EXPECT_EQ(msifixture::Described(*sig), msifixture::Described(c)) << c.file;
  }
}

TEST_F(Executables, TheSystemStoreDoesNotTrustTheTestAuthority) {
  // An empty Trust names no authority file, so the same file that is valid above finds no trusted
  // root.
  auto sig = Read(path("good"), {});
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->status, SignatureStatus::kNotTrusted);
}

// What is proven is the file held open, read from its start, whatever now
// lies at its path.
TEST_F(Executables, TheHeldFileIsProven) {
  platform::testing::TempDir here;
  std::filesystem::copy_file(path("good"), here / "app");
  auto fd = platform::OpenNoFollow(here / "app");
  ASSERT_TRUE(fd) << fd.error().Message();
  // Moves the offset off the start; a reader that did not rewind would miss the first ten bytes
  // and report a mismatch.
  ASSERT_EQ(::lseek(fd->get(), 10, SEEK_SET), 10);
  std::filesystem::copy_file(path("unsigned"), here / "swap");
  // The path now leads to the unsigned file, while the descriptor still holds the signed one.
  std::filesystem::rename(here / "swap", here / "app");

  auto sig = ReadExecutableSignature(fd->get(), trust());
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->status, SignatureStatus::kValid);
  // The first proof read the file to its end, so a second one succeeds only if it rewinds again.
  auto again = ReadExecutableSignature(fd->get(), trust());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->status, SignatureStatus::kValid);
}

TEST_F(Executables, ASignedExecutableStillRuns) {
  // The signature lies behind the content, where it does not disturb loading the program.
  auto run = platform::RunProcess(context::Context::Background(), path("good"), {});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0);
}

TEST_F(Executables, AFolderCannotBeRead) {
  auto fd = platform::OpenNoFollow(files_->path());
  ASSERT_TRUE(fd) << fd.error().Message();
  // Opening a folder works, so the error has to come from the reader, as a failure and not as an
  // unsigned result.
  EXPECT_FALSE(ReadExecutableSignature(fd->get(), trust()));
}

}  // namespace
}  // namespace msipackage
