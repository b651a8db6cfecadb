/*
 * Builds one set of signed, unsigned and damaged packages, then checks what ReadSignature and the
 * Database reads answer for each. The suite's set-up fills a shared folder once, and the tests
 * reach its files by name through path() and name the test authority as the trust store through
 * trust(). Set-up order matters, because the grafted, cabinet and bit-flipped files are made from
 * packages built before them. One test builds further packages of its own in the same folder. The
 * real osslsigncode must be installed at /usr/bin for the tests that run it.
 */
#include "msipackage/msipackage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "msifixture/signedfiles.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"

namespace msipackage {
namespace {

// Real packages, signed and broken in every way a verifier must notice,
// made once for the suite.
class Packages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto files = msifixture::SignedFiles::Create();
    ASSERT_TRUE(files) << files.error().Message();
    files_ = std::move(*files);
    auto& a = files_->authority();
    auto& other = files_->other();
    const msifixture::Package zevko;
    // An ASSERT inside this lambda returns from the lambda alone, so a failed step is recorded
    // under its file name and the set-up goes on to the next one.
    auto make = [&](const char* name, auto&& step) {
      auto ok = step(path(name));
      ASSERT_TRUE(ok) << name << ": " << ok.error().Message();
    };
    // Each variant differs from good.msi in one respect, so a wrong answer for it points at that
    // respect.
    make("good.msi", [&](auto out) { return a.BuildSigned(zevko, out); });
    make("unsigned.msi", [&](auto out) { return a.Build(zevko, out); });
    make("no-timestamp.msi", [&](auto out) { return a.BuildSigned(zevko, out, {.Timestamp = false}); });
    make("other-publisher.msi", [&](auto out) { return a.BuildSigned(zevko, out, {.Publisher = "Somebody Else"}); });
    make("untrusted-signer.msi", [&](auto out) { return other.BuildSigned(zevko, out); });
    // The signer is the trusted authority's and only the time stamp comes from the other one, so
    // the signature must hold while the time stamp does not count.
    make("untrusted-timestamp.msi",
         [&](auto out) { return a.BuildSigned(zevko, out, {.TimestampURL = other.TimestampURL()}); });
    // The older counter-signature is another structure than the RFC 3161 stamp, so it gets its own
    // trusted, untrusted and grafted packages.
    make("legacy-timestamp.msi", [&](auto out) { return a.BuildSigned(zevko, out, {.LegacyTimestamp = true}); });
    make("legacy-untrusted-timestamp.msi", [&](auto out) {
      return a.BuildSigned(zevko, out, {.TimestampURL = other.TimestampURL(), .LegacyTimestamp = true});
    });
    // The slash is part of a single common name here. The next package passes a whole subject
    // instead, where the slashes separate two common names.
    make("slash-in-name.msi", [&](auto out) { return a.BuildSigned(zevko, out, {.Publisher = "Evil/CN=Ostrevale, LLC"}); });
    make("two-common-names.msi",
         [&](auto out) { return a.BuildSigned(zevko, out, {.Subject = "/CN=Ostrevale, LLC/CN=Evil"}); });
    make("organisation-only.msi",
         [&](auto out) { return a.BuildSigned(zevko, out, {.Subject = "/O=Ostrevale, LLC"}); });
    // Genuine, trusted time stamps, each over another signature than the one
    // that carries it.
    make("stamp-of-another-signature.msi",
         [&](auto out) { return a.GraftTimeStamp(path("other-publisher.msi"), path("good.msi"), out); });
    // A donor of the same stamp form is needed for the legacy graft below, so this package must be
    // built before it.
    make("legacy-other-publisher.msi", [&](auto out) {
      return a.BuildSigned(zevko, out, {.Publisher = "Somebody Else", .LegacyTimestamp = true});
    });
    // The result keeps the signature of legacy-timestamp.msi, which is why the table of cases
    // expects the name Ostrevale, LLC and no time stamp.
    make("legacy-stamp-of-another-signature.msi", [&](auto out) {
      return a.GraftTimeStamp(path("legacy-other-publisher.msi"), path("legacy-timestamp.msi"), out);
    });
    // A signed file that is no database: the package's own cabinet,
    // signed by the trusted publisher.
    make("signed-cabinet.cab", [&](auto out) -> errors::Result<void> {
      // The cabinet is taken from the unsigned package built above, with a limit of 1 MiB. The
      // inner TRY passes on a failed open, the outer one a failed read, and an absent stream is
      // still a success, so it is tested separately.
      auto cabinet = TRY(TRY(Database::Open(path("unsigned.msi"))).Stream("product.cab", 1 << 20));
      if (!cabinet) return errors::New("the package has no cabinet stream");
      files_->Write("cabinet.cab", *cabinet);
      return a.Sign(path("cabinet.cab"), out);
    });
    std::string good = files_->Read("good.msi");
    // One bit of the embedded cabinet's last byte (its size is at byte 8 of
    // its header), so the file stays a well-formed, signed database.
    std::string modified = good;
    // A cabinet begins with these four letters, and the first place they occur is taken as its
    // start.
    auto cab = modified.find("MSCF");
    ASSERT_NE(cab, std::string::npos);
    std::uint32_t cab_size = 0;
    // The size is little-endian, so the loop runs from byte 11 down to byte 8: the bytes 34 12 00
    // 00 give 0x1234, or 4660. The cast to unsigned char keeps a byte of 0x80 or more from being
    // sign-extended into the upper bits.
    for (int i = 3; i >= 0; --i) cab_size = (cab_size << 8) | static_cast<unsigned char>(modified[cab + 8 + i]);
    // With a cabinet at offset 1000 and a size of 4660, this is the byte at 5659. Flipping a bit
    // in place keeps the file's length and every offset in it unchanged.
    modified[cab + cab_size - 1] = static_cast<char>(modified[cab + cab_size - 1] ^ 0x01);
    files_->Write("modified.msi", modified);
    files_->Write("truncated.msi", good.substr(0, good.size() / 2));
    files_->Write("not-an-msi.msi", "MZ this is no installer database\n");
    files_->Write("empty.msi", "");
  }
  // The folder is static, so without this it would live until the program ends instead of until
  // the suite does.
  static void TearDownTestSuite() { files_.reset(); }
  // Dereferences files_, so it may be called only between the suite's set-up and its tear-down.
  static std::filesystem::path path(const char* name) { return *files_ / name; }
  static Trust trust() { return {.caFile = files_->authority().caFile()}; }

  // Static because googletest makes a new fixture object for each test, while the packages are to
  // be built once.
  inline static std::unique_ptr<msifixture::SignedFiles> files_;
};

// Each row gives the file, the status, whether a signer was found, its simple name and whether a
// trusted time stamp was found. A refused file can still show a signer and a time stamp:
// modified.msi is kInvalid with both, since they are read from the signature, which the flipped
// content bit did not touch. kNotSigned is the answer when the tool refuses the file and no
// signature can be extracted.
TEST_F(Packages, Signatures) {
  const msifixture::ExpectedSignature cases[] = {
      {"good.msi", SignatureStatus::kValid, true, "Ostrevale, LLC", true},
      {"unsigned.msi", SignatureStatus::kNotSigned, false, "", false},
      {"no-timestamp.msi", SignatureStatus::kValid, true, "Ostrevale, LLC", false},
      {"other-publisher.msi", SignatureStatus::kValid, true, "Somebody Else", true},
      // The file carries its whole chain; only the store decides.
      {"untrusted-signer.msi", SignatureStatus::kInvalid, true, "Ostrevale, LLC", false},
      {"untrusted-timestamp.msi", SignatureStatus::kValid, true, "Ostrevale, LLC", false},
      {"legacy-timestamp.msi", SignatureStatus::kValid, true, "Ostrevale, LLC", true},
      {"legacy-untrusted-timestamp.msi", SignatureStatus::kValid, true, "Ostrevale, LLC", false},
      // A tool's one-line subject would show "/CN=Ostrevale, LLC" here.
      {"slash-in-name.msi", SignatureStatus::kValid, true, "Evil/CN=Ostrevale, LLC", true},
      {"two-common-names.msi", SignatureStatus::kValid, true, "", true},
      {"organisation-only.msi", SignatureStatus::kValid, true, "Ostrevale, LLC", true},
      {"stamp-of-another-signature.msi", SignatureStatus::kValid, true, "Ostrevale, LLC", false},
      {"legacy-stamp-of-another-signature.msi", SignatureStatus::kValid, true, "Ostrevale, LLC", false},
      {"modified.msi", SignatureStatus::kInvalid, true, "Ostrevale, LLC", true},
      {"truncated.msi", SignatureStatus::kNotSigned, false, "", false},
      {"not-an-msi.msi", SignatureStatus::kNotSigned, false, "", false},
      {"empty.msi", SignatureStatus::kNotSigned, false, "", false},
      // Whether the file is a database is the properties' question.
      {"signed-cabinet.cab", SignatureStatus::kValid, true, "Ostrevale, LLC", true},
      {"missing.msi", SignatureStatus::kNotSigned, false, "", false},
  };
  for (const auto& c : cases) {
    auto sig = ReadSignature(context::Context::Background(), path(c.file), trust());
    // Even missing.msi must give a value here, since a fault of the file is a status and never an
    // error.
    ASSERT_TRUE(sig) << c.file << ": " << sig.error().Message();
    EXPECT_EQ(msifixture::Described(*sig), msifixture::Described(c)) << c.file;
  }
}

TEST_F(Packages, TheSystemStoreDoesNotTrustTheTestAuthority) {
  // An empty Trust has no caFile, so no certificate file is passed to the tool and the system
  // store decides. The signature can still be extracted, which makes the status kInvalid and not
  // kNotSigned.
  auto sig = ReadSignature(context::Context::Background(), path("good.msi"), {});
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->status, SignatureStatus::kInvalid);
  EXPECT_FALSE(sig->hasTimeStamper);
}

// Covers the two ways the check itself can fail: the tool cannot be started, or the context has
// ended. Both use good.msi, so the file cannot be the cause.
TEST_F(Packages, ACheckThatCannotRunFails) {
  auto missing_tool = ReadSignature(context::Context::Background(), path("good.msi"),
                                    {.caFile = files_->authority().caFile(), .osslsigncode = "/nonexistent/osslsigncode"});
  EXPECT_FALSE(missing_tool);
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  // Cancelled before the call, so the outcome does not depend on how fast the tool runs.
  cancel();
  auto ended = ReadSignature(ctx, path("good.msi"), trust());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), context::Canceled));
}

// A signature osslsigncode proved is read from the package itself; only a
// refused one is extracted by a second run of the tool.
TEST_F(Packages, TheToolRunsOnceForAProvedSignature) {
  platform::testing::TempDir tool;
  const auto log = tool / "runs.log";
  tool.Write("osslsigncode", "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\nexec /usr/bin/osslsigncode \"$@\"\n");
  // The script is started as a program, which needs the execute permission.
  std::filesystem::permissions(tool / "osslsigncode", std::filesystem::perms::owner_all);
  const Trust counted{.caFile = files_->authority().caFile(), .osslsigncode = tool / "osslsigncode"};

  auto good = ReadSignature(context::Context::Background(), path("good.msi"), counted);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->status, SignatureStatus::kValid);
  EXPECT_EQ(good->signerSimpleName, "Ostrevale, LLC");
  EXPECT_TRUE(good->hasTimeStamper);
  EXPECT_EQ(tool.Read("runs.log"), "verify\n");

  // The script appends, so without this the second log would still begin with the line from the
  // first package.
  std::filesystem::remove(log);
  auto modified = ReadSignature(context::Context::Background(), path("modified.msi"), counted);
  ASSERT_TRUE(modified) << modified.error().Message();
  EXPECT_EQ(modified->status, SignatureStatus::kInvalid);
  EXPECT_EQ(modified->signerSimpleName, "Ostrevale, LLC");
  // The refused verification leads to the extraction, which is the second run.
  EXPECT_EQ(tool.Read("runs.log"), "verify\nextract-signature\n");
}

TEST_F(Packages, OneDatabaseServesEveryRead) {
  auto db = Database::Open(path("good.msi"));
  ASSERT_TRUE(db) << db.error().Message();
  // The star unwraps the Result and leaves the optional, so a missing row can be told from an
  // empty value.
  EXPECT_EQ(*db->Property("ProductName"), std::optional<std::string>("Zevko"));
  EXPECT_EQ(*db->Property("Manufacturer"), std::optional<std::string>("Ostrevale"));
  EXPECT_EQ(*db->Property("ProductVersion"), std::optional<std::string>("1.2.3"));
  EXPECT_EQ(*db->Property("NoSuchProperty"), std::nullopt);
  auto services = db->ServiceInstalls();
  ASSERT_TRUE(services) << services.error().Message();
  EXPECT_TRUE(services->empty());

  // The signature stream holds what osslsigncode extracts.
  auto stream = db->Stream("\005DigitalSignature", 1 << 20);
  ASSERT_TRUE(stream) << stream.error().Message();
  ASSERT_TRUE(stream->has_value());
  platform::testing::TempDir out;
  auto extracted = platform::RunProcess(context::Context::Background(), "/usr/bin/osslsigncode",
                                        {"extract-signature", "-in", path("good.msi").string(), "-out",
                                         (out / "signature.der").string()});
  ASSERT_TRUE(extracted && extracted->exitCode == 0);
  EXPECT_EQ(**stream, out.Read("signature.der"));
  // The limit is inclusive: for a stream of 5000 bytes, a limit of 4999 fails and a limit of 5000
  // succeeds.
  EXPECT_FALSE(db->Stream("\005DigitalSignature", (*stream)->size() - 1));
  EXPECT_TRUE(db->Stream("\005DigitalSignature", (*stream)->size()));

  auto unsigned_db = Database::Open(path("unsigned.msi"));
  ASSERT_TRUE(unsigned_db) << unsigned_db.error().Message();
  auto none = unsigned_db->Stream("\005DigitalSignature", 1 << 20);
  ASSERT_TRUE(none) << none.error().Message();
  // A missing stream is a success without a value, unlike one that is too long.
  EXPECT_EQ(*none, std::nullopt);

  for (const char* file : {"truncated.msi", "not-an-msi.msi", "empty.msi", "missing.msi"}) {
    auto opened = Database::Open(path(file));
    ASSERT_FALSE(opened) << file;
    EXPECT_TRUE(errors::Is(opened.error(), ErrNotAnMsi)) << file << ": " << opened.error().Message();
  }
}

TEST_F(Packages, Properties) {
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  // The lower-case name shows that keys are matched by case. The key with quotes would match other
  // rows if it were pasted into the query text; as a bound parameter it is only a name that no row
  // has.
  const Case cases[] = {
      {"ProductName", "Zevko"},
      {"Manufacturer", "Ostrevale"},
      {"ProductVersion", "1.2.3"},
      {"UpgradeCode", "{5E2D7C41-9A3B-4F68-B1C7-2D94E0A6F853}"},
      {"productname", std::nullopt},
      {"NoSuchProperty", std::nullopt},
      {"x' OR `Property` <> '", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = ReadProperty(path("good.msi"), c.name);
    ASSERT_TRUE(value) << c.name << ": " << value.error().Message();
    EXPECT_EQ(*value, c.want) << c.name;
  }
  // Signing leaves the database as it was.
  EXPECT_EQ(*ReadProperty(path("unsigned.msi"), "ProductName"), "Zevko");
}

TEST_F(Packages, UpgradeRowsAndTemplate) {
  struct Case {
    const char* name;
    msifixture::Package package;
    std::vector<std::string> codes;
    std::string templateText;
  };
  // The expected codes are listed in sorted order, not in the order the rows were given: in
  // two-intel.msi the code starting with 1 comes first although it was added second.
  const Case cases[] = {
      {"none.msi", {.Architecture = "x64"}, {}, "x64;1033"},
      {"one.msi",
       {.Architecture = "x64", .UpgradeRows = {"{6B2D9E41-C835-4A07-9F5C-13E8A2D7B0C4}"}},
       {"{6B2D9E41-C835-4A07-9F5C-13E8A2D7B0C4}"},
       "x64;1033"},
      {"two-intel.msi",
       {.Architecture = "x86",
        .UpgradeRows = {"{6B2D9E41-C835-4A07-9F5C-13E8A2D7B0C4}", "{11111111-2222-3333-4444-555555555555}"}},
       {"{11111111-2222-3333-4444-555555555555}", "{6B2D9E41-C835-4A07-9F5C-13E8A2D7B0C4}"},
       "Intel;1033"},
  };
  for (const auto& c : cases) {
    // Built into the suite's folder, so these names must not repeat those of the shared packages.
    ASSERT_TRUE(files_->authority().Build(c.package, path(c.name))) << c.name;
    auto db = Database::Open(path(c.name));
    ASSERT_TRUE(db) << c.name << ": " << db.error().Message();
    auto codes = db->UpgradeCodes();
    ASSERT_TRUE(codes) << c.name << ": " << codes.error().Message();
    // The table's own order is by key; a caller checks every row.
    auto sorted = *codes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.codes) << c.name;
    auto templateText = db->Template();
    ASSERT_TRUE(templateText) << c.name << ": " << templateText.error().Message();
    EXPECT_EQ(*templateText, c.templateText) << c.name;
  }
}

// The signed cabinet passes the signature check above and must still fail here, which shows that
// the two checks answer independently.
TEST_F(Packages, PropertiesOfWhatIsNoDatabase) {
  for (const char* file : {"truncated.msi", "not-an-msi.msi", "empty.msi", "missing.msi", "signed-cabinet.cab"}) {
    auto value = ReadProperty(path(file), "ProductName");
    ASSERT_FALSE(value) << file;
    EXPECT_TRUE(errors::Is(value.error(), ErrNotAnMsi)) << file << ": " << value.error().Message();
  }
}

}  // namespace
}  // namespace msipackage
