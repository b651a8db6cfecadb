/*
 * Runs the native replacement for PowerShell over real MSI packages and checks the verdict each
 * one gets. Suite set-up builds the packages once in a temporary folder, most of them signed by a
 * first test authority, and the tests share them. NativeRunner connects the production entry point
 * to the native routine, so the table test takes each package down two paths: the routine called
 * directly, and verifyNativePackageFor through the runner. The first authority is trusted only
 * where a test passes its CA file. The other tests withhold that file, alter the command or end
 * the context.
 */
#include "zevkoinstall/nativepowershell.h"

#include <gtest/gtest.h>

#include <map>

#include "msifixture/msifixture.h"
#include "msipackage/msipackage.h"
#include "platform/knownfolders.h"
#include "platform/testing/tempdir.h"
#include "zevkoinstall/verification.h"

namespace zevkoinstall {
namespace {

// Saxel's compiled package facts, and its upgrade code in lower case and
// with its last digit changed.
const appdescriptor::Windows& SaxelFacts() {
  // Filled on the first call and kept for the whole run. The lookup result is dereferenced at
  // once, so "saxel" has to stay a known app.
  static const appdescriptor::Windows facts = appdescriptor::Lookup("saxel")->Windows;
  return facts;
}
std::string Lower(std::string text) {
  // tolower is defined only for unsigned char values and EOF, so a char that may be negative is
  // converted first.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
std::string OtherUpgradeCode() {
  std::string code = SaxelFacts().UpgradeCode;
  // The code ends in a closing brace, so its last digit sits at size() - 2. A final 0 becomes 1
  // and anything else becomes 0, so the result always differs from the real code.
  char& last = code[code.size() - 2];
  last = last == '0' ? '1' : '0';
  return code;
}

// The Runner the program uses on this machine, as far as PowerShell goes.
struct NativeRunner final : Runner {
  // Without a CA file the system store decides. A test that wants the test authority trusted sets
  // caFile before the first run.
  PackageTrust trust;
  errors::Result<std::string> Run(const context::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override {
    // EXPECT and not ASSERT, because a fatal assertion can only return from a function without a
    // result.
    EXPECT_TRUE(IsSystemPowerShell(program)) << program;
    return RunPowerShellNatively(ctx, args, trust);
  }
};

// Real packages for Zevko and Saxel, good and bad, made once.
class NativeVerification : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each known folder resolves to one fixed path, so the PowerShell path the runner is asked for
    // does not depend on the machine. The old table is kept for tear-down.
    previous_ = platform::SetKnownFolders([](platform::KnownFolder) -> errors::Result<std::filesystem::path> {
      return std::filesystem::path("/machine/system");
    });
    dir_ = new platform::testing::TempDir();
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority) << authority.error().Message();
    auto other = msifixture::Authority::Create();
    ASSERT_TRUE(other) << other.error().Message();
    // The first authority must outlive set-up, so its ownership passes to the static pointer that
    // tear-down deletes. The second is needed only to sign one package and ends with this
    // function.
    authority_ = authority->release();
    auto untrusted = std::move(*other);

    // Product, maker and version come from the fixture's defaults, which have to match Zevko's
    // identity and 1.2.3 for zevko.msi to verify. The upgrade code can be arbitrary because
    // Zevko's script never reads it.
    const msifixture::Package zevko{.UpgradeCode = "{01234567-89AB-CDEF-0123-456789ABCDEF}"};
    const msifixture::Package saxel{.ProductName = SaxelFacts().MSIProductName,
                                    .Manufacturer = SaxelFacts().MSIManufacturer,
                                    .UpgradeCode = SaxelFacts().UpgradeCode,
                                    .Files = {{"saxel.exe", "saxel"}, {"lib/saxel.dat", "data"}}};
    // The package is taken by value, so a change lands in a copy and the good package stays good
    // for the rows that follow.
    auto with = [](msifixture::Package p, auto change) {
      change(p);
      return p;
    };
    // One package to make. The sign options count only when sign_it is set; otherwise the
    // authority just builds the file.
    struct Make {
      const char* name;
      msifixture::Package package;
      msifixture::SignOptions sign;
      msifixture::Authority* by;
      bool sign_it;
    };
    // A bad row departs from a good package in one respect, so its verdict points to one check.
    // The posing name carries Zevko's publisher behind "/CN=" inside a longer name: a search
    // through the subject as text would find it, while comparing the whole name refuses it.
    const Make makes[] = {
        {"zevko.msi", zevko, {}, authority_, true},
        {"zevko-unsigned.msi", zevko, {}, authority_, false},
        {"zevko-other-publisher.msi", zevko, {.Publisher = "Ostrevale LLC"}, authority_, true},
        {"zevko-no-timestamp.msi", zevko, {.Timestamp = false}, authority_, true},
        {"zevko-legacy-timestamp.msi", zevko, {.LegacyTimestamp = true}, authority_, true},
        {"zevko-untrusted.msi", zevko, {}, untrusted.get(), true},
        {"zevko-posing-name.msi", zevko, {.Publisher = "Evil/CN=Ostrevale, LLC"}, authority_, true},
        {"zevko-product-case.msi", with(zevko, [](auto& p) { p.ProductName = "zevko"; }), {}, authority_, true},
        {"zevko-other-maker.msi", with(zevko, [](auto& p) { p.Manufacturer = "Ostrevale Inc"; }), {}, authority_,
         true},
        {"zevko-four-part-version.msi", with(zevko, [](auto& p) { p.Version = "1.2.3.0"; }), {}, authority_, true},
        {"saxel.msi", saxel, {}, authority_, true},
        {"saxel-upgrade-lower.msi",
         with(saxel, [](auto& p) { p.UpgradeCode = Lower(p.UpgradeCode); }), {}, authority_,
         true},
        {"saxel-other-upgrade.msi",
         with(saxel, [](auto& p) { p.UpgradeCode = OtherUpgradeCode(); }), {}, authority_,
         true},
        {"saxel-product-case.msi", with(saxel, [](auto& p) { p.ProductName = Lower(p.ProductName); }), {}, authority_, true},
    };
    for (const auto& m : makes) {
      auto out = *dir_ / m.name;
      errors::Result<void> ok = errors::Ok();
      if (!m.sign_it) {
        ok = m.by->Build(m.package, out);
      } else if (auto built = m.by->BuildSigned(m.package, out, m.sign); !built) {
        // Only a failure is carried over; after a successful signing, ok keeps the success it
        // started with.
        ok = built.error();
      }
      ASSERT_TRUE(ok) << m.name << ": " << ok.error().Message();
    }
    // A signed file that is no database (Zevko's own cabinet, signed by
    // Zevko's publisher): the signature holds, the database does not open.
    auto unsignedDb = msipackage::Database::Open(*dir_ / "zevko-unsigned.msi");
    ASSERT_TRUE(unsignedDb) << unsignedDb.error().Message();
    auto cabinet = unsignedDb->Stream("product.cab", 1 << 20);
    // Reading can fail, and it can also succeed without finding the stream, hence the two tests
    // before the double dereference below.
    ASSERT_TRUE(cabinet && *cabinet) << "the package has no cabinet stream";
    dir_->Write("zevko-cabinet.cab", **cabinet);
    auto signedCabinet = authority_->Sign(*dir_ / "zevko-cabinet.cab", *dir_ / "zevko-signed-cabinet.msi");
    ASSERT_TRUE(signedCabinet) << signedCabinet.error().Message();
    std::string good = dir_->Read("zevko.msi");
    // Cutting 700 bytes off the end leaves a file that still begins like a package but is no
    // longer whole.
    dir_->Write("zevko-truncated.msi", good.substr(0, good.size() - 700));
    dir_->Write("zevko-not-an-msi.msi", "plain text, no installer database");
    std::string modified = good;
    auto cab = modified.find("MSCF");
    // "MSCF" opens a cabinet, so the search finds the one embedded in the raw package bytes.
    // Without this check a miss would go unnoticed: npos + 40 wraps round to 39, and a byte near
    // the start of the file would be changed instead.
    ASSERT_NE(cab, std::string::npos);
    modified[cab + 40] = static_cast<char>(modified[cab + 40] ^ 0x10);  // inside the cabinet's file table
    dir_->Write("zevko-modified.msi", modified);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when set-up stopped before making
    // both objects.
    delete authority_;
    delete dir_;
    platform::SetKnownFolders(previous_);
  }

  // Static because GoogleTest makes a new fixture object for each test, while these packages are
  // too costly to build again each time.
  static inline platform::testing::TempDir* dir_ = nullptr;
  static inline msifixture::Authority* authority_ = nullptr;
  static inline platform::KnownFolderTable previous_;
};

// The direct run exposes which check failed, by its own words. The production path hides that
// behind one fixed message naming the product, so both results are checked for each row.
TEST_F(NativeVerification, EveryPackageGetsItsVerdict) {
  auto saxel = *PackageIdentityFor(*appdescriptor::Lookup("saxel"));
  // The lower-case rows would prove nothing if the compiled facts were already in lower case.
  ASSERT_NE(Lower(saxel.MSIUpgradeCode), saxel.MSIUpgradeCode);
  ASSERT_NE(Lower(saxel.MSIProductName), saxel.MSIProductName);
  auto saxel_any_upgrade = saxel;
  // With no upgrade code expected, the app script skips that comparison, so the package with the
  // other code verifies under this identity.
  saxel_any_upgrade.MSIUpgradeCode = "";
  const auto zevko = ZevkoPackageIdentity();
  struct Case {
    const char* file;
    PackageIdentity id;
    std::string thrown;  // empty: verified
  };
  // Upgrade codes are compared without regard to case and product names with it, so
  // saxel-upgrade-lower.msi passes and saxel-product-case.msi fails. zevko-missing.msi is never
  // made: an absent file must fail at the signature step. The last row holds a good package
  // against the wrong identity, and the product is the first property to differ.
  const Case cases[] = {
      {"zevko.msi", zevko, ""},  // whatever its upgrade code
      {"zevko-unsigned.msi", zevko, "invalid signature"},
      {"zevko-other-publisher.msi", zevko, "wrong publisher"},
      {"zevko-no-timestamp.msi", zevko, "missing timestamp"},
      {"zevko-legacy-timestamp.msi", zevko, ""},
      {"zevko-untrusted.msi", zevko, "invalid signature"},
      {"zevko-posing-name.msi", zevko, "wrong publisher"},
      {"zevko-modified.msi", zevko, "invalid signature"},
      {"zevko-truncated.msi", zevko, "invalid signature"},
      {"zevko-not-an-msi.msi", zevko, "invalid signature"},
      {"zevko-missing.msi", zevko, "invalid signature"},
      {"zevko-signed-cabinet.msi", zevko, "the package database cannot be opened"},
      {"zevko-product-case.msi", zevko, "wrong product"},
      {"zevko-other-maker.msi", zevko, "wrong manufacturer"},
      {"zevko-four-part-version.msi", zevko, "wrong version"},
      {"saxel.msi", saxel, ""},
      {"saxel-upgrade-lower.msi", saxel, ""},
      {"saxel-other-upgrade.msi", saxel, "wrong upgrade code"},
      {"saxel-other-upgrade.msi", saxel_any_upgrade, ""},
      {"saxel-product-case.msi", saxel, "wrong product"},
      {"zevko.msi", saxel, "wrong product"},
  };
  NativeRunner runner;
  runner.trust.caFile = authority_->caFile();
  for (const auto& c : cases) {
    auto package = *dir_ / c.file;
    auto verification = msiVerification(c.id, package, "1.2.3");
    // These flags, in this order, are the form the native routine accepts;
    // AnythingButOurCommandFails shows that another order is refused.
    auto direct = RunPowerShellNatively(context::Context::Background(),
                                        {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                                         verification.encoded},
                                        runner.trust);
    auto verified = verifyNativePackageFor(context::Context::Background(), runner, c.id, package, "1.2.3");
    if (c.thrown.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(direct) << c.file << ": " << direct.error().Message();
      EXPECT_TRUE(verified) << c.file << ": " << verified.error().Message();
      continue;
    }
    ASSERT_FALSE(direct) << c.file;
    EXPECT_EQ(direct.error().Message(), c.thrown) << c.file;
    // The native routine has to report a refusal as a process exit with code 1, which is how
    // PowerShell itself ends after an uncaught throw.
    ASSERT_NE(errors::As<ExitError>(direct.error()), nullptr) << c.file;
    EXPECT_EQ(errors::As<ExitError>(direct.error())->code, 1) << c.file;
    ASSERT_FALSE(verified) << c.file;
    EXPECT_EQ(verified.error().Message(),
              "zevkoinstall: " + c.id.DisplayName + " MSI identity or signature verification failed")
        << c.file;
  }
}

// The same file verifies in the table test. Only the missing CA file differs here, so a signature
// must not bring its own trust along.
TEST_F(NativeVerification, TrustIsTheStoreNotTheFile) {
  NativeRunner runner;  // the system store, which knows no test authority
  auto ok = verifyNativePackageFor(context::Context::Background(), runner, ZevkoPackageIdentity(),
                                   *dir_ / "zevko.msi", "1.2.3");
  EXPECT_FALSE(ok);
}

// The native routine is no general PowerShell: it has to refuse whatever is not one of the two
// known scripts with the right flags and argument count. Refusals must still arrive as an
// ExitError, as from a process.
TEST_F(NativeVerification, AnythingButOurCommandFails) {
  const auto encoded = msiVerification(ZevkoPackageIdentity(), *dir_ / "zevko.msi", "1.2.3").encoded;
  auto invocation = [](std::string_view script, std::vector<std::string> args) {
    return encodePowerShellInvocation(script, args);
  };
  const std::string zevko_path = (*dir_ / "zevko.msi").string();
  std::string tampered_script(ZevkoVerificationScript());
  // The text replaced is 21 characters long and so is its padded replacement, so the script keeps
  // its length and only its content gives it away. Run as written, it would let the package pass
  // although 9.9.9 is expected and the package says 1.2.3.
  tampered_script.replace(tampered_script.find("throw 'wrong version'"), 21, "Write-Output 'ok'    ");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Four base64 characters without padding hold three bytes, an odd number that cannot be the
  // UTF-16 text an encoded command consists of. The last two rows use genuine scripts with wrong
  // counts: two arguments where Zevko's script takes three, and three where the app script takes
  // six.
  const Case cases[] = {
      {"no arguments", {}},
      {"another flag order", {"-NoProfile", "-NoLogo", "-NonInteractive", "-EncodedCommand", encoded}},
      {"a plain command", {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", "Write-Output hi"}},
      {"not base64", {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", "%%%"}},
      {"odd bytes", {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", "QUJD"}},
      {"another script",
       {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", invocation("& { 'hi' }", {})}},
      {"a changed script",
       {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
        invocation(tampered_script, {zevko_path, "9.9.9", "Ostrevale, LLC"})}},
      {"too few arguments",
       {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
        invocation(ZevkoVerificationScript(), {zevko_path, "1.2.3"})}},
      {"app script with Zevko's count",
       {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
        invocation(AppVerificationScript(), {zevko_path, "1.2.3", "Ostrevale, LLC"})}},
  };
  for (const auto& c : cases) {
    auto run = RunPowerShellNatively(context::Context::Background(), c.args, {.caFile = authority_->caFile()});
    ASSERT_FALSE(run) << c.name;
    ASSERT_NE(errors::As<ExitError>(run.error()), nullptr) << c.name;
  }
}

TEST_F(NativeVerification, AnEndedContextEndsTheCheck) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  // Cancelled before the run starts, so the outcome does not depend on timing. The command itself
  // is a good one, which leaves the context as the only cause of failure.
  cancel();
  const auto encoded = msiVerification(ZevkoPackageIdentity(), *dir_ / "zevko.msi", "1.2.3").encoded;
  auto run = RunPowerShellNatively(ctx, {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded},
                                   {.caFile = authority_->caFile()});
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), context::Canceled));
}

}  // namespace
}  // namespace zevkoinstall
