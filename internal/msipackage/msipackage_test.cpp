#include "msipackage/msipackage.h"

#include <gtest/gtest.h>

#include "msifixture/msifixture.h"
#include "platform/testing/tempdir.h"

namespace msipackage {
namespace {

// Real packages, signed and broken in every way a verifier must notice,
// made once for the suite.
class Packages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new platform::testing::TempDir();
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority) << authority.error().Message();
    auto other = msifixture::Authority::Create();
    ASSERT_TRUE(other) << other.error().Message();
    authority_ = authority->release();
    other_ = other->release();
    auto& a = *authority_;
    const msifixture::Package zevko;
    auto make = [&](const char* name, auto&& step) {
      auto ok = step(path(name));
      ASSERT_TRUE(ok) << name << ": " << ok.error().Message();
    };
    make("good.msi", [&](auto out) { return a.BuildSigned(zevko, out); });
    make("unsigned.msi", [&](auto out) { return a.Build(zevko, out); });
    make("no-timestamp.msi", [&](auto out) { return a.BuildSigned(zevko, out, {.Timestamp = false}); });
    make("other-publisher.msi", [&](auto out) { return a.BuildSigned(zevko, out, {.Publisher = "Somebody Else"}); });
    make("untrusted-signer.msi", [&](auto out) { return other_->BuildSigned(zevko, out); });
    make("untrusted-timestamp.msi",
         [&](auto out) { return a.BuildSigned(zevko, out, {.TimestampURL = other_->TimestampURL()}); });
    make("legacy-timestamp.msi", [&](auto out) { return a.BuildSigned(zevko, out, {.LegacyTimestamp = true}); });
    make("legacy-untrusted-timestamp.msi", [&](auto out) {
      return a.BuildSigned(zevko, out, {.TimestampURL = other_->TimestampURL(), .LegacyTimestamp = true});
    });
    make("slash-in-name.msi", [&](auto out) { return a.BuildSigned(zevko, out, {.Publisher = "Evil/CN=Ostrevale, LLC"}); });
    make("two-common-names.msi",
         [&](auto out) { return a.BuildSigned(zevko, out, {.Subject = "/CN=Ostrevale, LLC/CN=Evil"}); });
    make("organisation-only.msi",
         [&](auto out) { return a.BuildSigned(zevko, out, {.Subject = "/O=Ostrevale, LLC"}); });
    // Genuine, trusted time stamps, each over another signature than the one
    // that carries it.
    make("stamp-of-another-signature.msi",
         [&](auto out) { return a.GraftTimeStamp(path("other-publisher.msi"), path("good.msi"), out); });
    make("legacy-other-publisher.msi", [&](auto out) {
      return a.BuildSigned(zevko, out, {.Publisher = "Somebody Else", .LegacyTimestamp = true});
    });
    make("legacy-stamp-of-another-signature.msi", [&](auto out) {
      return a.GraftTimeStamp(path("legacy-other-publisher.msi"), path("legacy-timestamp.msi"), out);
    });
    std::string good = dir_->Read("good.msi");
    // One bit of the embedded cabinet's last byte (its size is at byte 8 of
    // its header), so the file stays a well-formed, signed database.
    std::string modified = good;
    auto cab = modified.find("MSCF");
    ASSERT_NE(cab, std::string::npos);
    std::uint32_t cab_size = 0;
    for (int i = 3; i >= 0; --i) cab_size = (cab_size << 8) | static_cast<unsigned char>(modified[cab + 8 + i]);
    modified[cab + cab_size - 1] = static_cast<char>(modified[cab + cab_size - 1] ^ 0x01);
    dir_->Write("modified.msi", modified);
    dir_->Write("truncated.msi", good.substr(0, good.size() / 2));
    dir_->Write("not-an-msi.msi", "MZ this is no installer database\n");
    dir_->Write("empty.msi", "");
  }
  static void TearDownTestSuite() {
    delete authority_;
    delete other_;
    delete dir_;
  }
  static std::filesystem::path path(const char* name) { return *dir_ / name; }
  static Trust trust() { return {.caFile = authority_->caFile()}; }

  static platform::testing::TempDir* dir_;
  static msifixture::Authority* authority_;
  static msifixture::Authority* other_;
};
platform::testing::TempDir* Packages::dir_ = nullptr;
msifixture::Authority* Packages::authority_ = nullptr;
msifixture::Authority* Packages::other_ = nullptr;

TEST_F(Packages, Signatures) {
  struct Case {
    const char* file;
    SignatureStatus status;
    bool signer;
    std::string name;
    bool timestamp;
  };
  const Case cases[] = {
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
      {"missing.msi", SignatureStatus::kNotSigned, false, "", false},
  };
  for (const auto& c : cases) {
    auto sig = ReadSignature(context::Context::Background(), path(c.file), trust());
    ASSERT_TRUE(sig) << c.file << ": " << sig.error().Message();
    EXPECT_EQ(sig->status, c.status) << c.file;
    if (c.status == SignatureStatus::kNotSigned) continue;
    EXPECT_EQ(sig->hasSigner, c.signer) << c.file;
    EXPECT_EQ(sig->signerSimpleName, c.name) << c.file;
    EXPECT_EQ(sig->hasTimeStamper, c.timestamp) << c.file;
  }
}

TEST_F(Packages, TheSystemStoreDoesNotTrustTheTestAuthority) {
  auto sig = ReadSignature(context::Context::Background(), path("good.msi"), {});
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->status, SignatureStatus::kInvalid);
  EXPECT_FALSE(sig->hasTimeStamper);
}

TEST_F(Packages, ACheckThatCannotRunFails) {
  auto missing_tool = ReadSignature(context::Context::Background(), path("good.msi"),
                                    {.caFile = authority_->caFile(), .osslsigncode = "/nonexistent/osslsigncode"});
  EXPECT_FALSE(missing_tool);
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  auto ended = ReadSignature(ctx, path("good.msi"), trust());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), context::Canceled));
}

TEST_F(Packages, Properties) {
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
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

TEST_F(Packages, PropertiesOfWhatIsNoDatabase) {
  for (const char* file : {"truncated.msi", "not-an-msi.msi", "empty.msi", "missing.msi"}) {
    auto value = ReadProperty(path(file), "ProductName");
    ASSERT_FALSE(value) << file;
    EXPECT_TRUE(errors::Is(value.error(), ErrNotAnMsi)) << file << ": " << value.error().Message();
  }
}

}  // namespace
}  // namespace msipackage
