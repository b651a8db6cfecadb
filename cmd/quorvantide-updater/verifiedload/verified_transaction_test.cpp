/*
 * Runs the loader, the protected copy and the trust anchor parser against real files, which needs
 * root because ownership and modes are part of what is checked. One fixture stages a signed
 * transaction in a temporary folder, and a second builds on it with a folder for the protected
 * copy and a transaction already loaded. The refusal tests are tables: each case starts from a
 * good state, spoils one thing and names the error it expects. The trusted owner is global to the
 * process, so the fixture clears it before and after each test.
 */
#include "verifiedload/verified_transaction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "appupdate/privatefiles.h"
#include "appupdate/privatesecurity.h"
#include "appupdate/updateerrors.h"
#include "platform/testing/tempdir.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/keys.h"
#include "seam/crypto/sha256.h"

namespace fs = std::filesystem;
using platform::testing::TempDir;

namespace {

// Stands for the unprivileged account; it is the same number that ends the SID S-1-22-1-4242
// further down.
constexpr uid_t kDesktopUser = 4242;
const std::string kID = "0123456789abcdef0123456789abcdef";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode is set by chmod because a new file's mode depends on the umask and an existing file
// keeps the one it had. Truncating in place also keeps the file's owner. A failed ASSERT here
// leaves only this helper, not the test that called it.
void WriteFile(const fs::path& p, const std::string& content, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// One user transaction on disk: its folder, record and package, signed
// with a key of the test's own.
class StagedUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    // The skip returns from this function only, so a derived SetUp has to ask IsSkipped() itself.
    if (::geteuid() != 0) GTEST_SKIP() << "the loader is the elevated updater's; needs root";
    appupdate::setTransactionOwner("");
    auto pair = crypto::GenerateEd25519();
    ASSERT_TRUE(pair);
    // The keys must be in place before Stage, because the record it writes is signed with them.
    keys_ = *pair;
    // This folder is also part of the path to the protected copy, where every component is
    // checked, so group and others must not be able to write to it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    transactions_ = dir_ / "transactions";
    fs::create_directory(transactions_);
    ASSERT_EQ(::chmod(transactions_.c_str(), 0700), 0);
    Stage(package_);
  }
  // Runs after a skipped test too, so no owner trusted by one test carries over to the next.
  void TearDown() override { appupdate::setTransactionOwner(""); }

  fs::path folder() const { return transactions_ / kID; }
  fs::path staged() const { return folder() / "artifact.msi"; }

  std::string Digest(const std::string& bytes) const { return crypto::DigestText(crypto::SHA256Of(bytes)); }
  // Signs exactly the bytes given, so a case can produce a valid signature over the wrong message.
  std::string SignatureHex(const std::string& message) const {
    return crypto::EncodeHex(*crypto::SignEd25519(keys_.seed, message));
  }

  // Describes package_, not the file on disk, so staging other bytes beside this record gives a
  // digest mismatch. The signature covers the 32 raw digest bytes, not their text. Whatever is
  // passed as extra goes in before "state" and must therefore end with a comma and a line break.
  std::string Record(const std::string& extra = "") const {
    const crypto::Digest d = crypto::SHA256Of(package_);
    return "{\n"
           "  \"replacementRequested\": true,\n"
           "  \"schemaVersion\": 1,\n"
           "  \"transactionID\": \"" + kID + "\",\n"
           "  \"installedVersion\": \"1.4.0\",\n"
           "  \"targetVersion\": \"1.5.0\",\n"
           "  \"generation\": 7,\n"
           "  \"artifactDigest\": \"" + crypto::DigestText(d) + "\",\n"
           "  \"artifactSignature\": \"" + SignatureHex(crypto::DigestBytes(d)) + "\",\n"
           "  \"artifactKind\": \"msi\",\n"
           "  \"stageFile\": \"artifact.msi\",\n" + extra +
           "  \"state\": \"verified\"\n"
           "}";
  }
  // The record with one "key": value replaced.
  std::string With(const std::string& key, const std::string& value) const {
    std::string r = Record();
    // The quotes and the colon are part of the search, so only a whole key matches, and the first
    // one at that.
    std::size_t at = r.find("\"" + key + "\": ");
    EXPECT_NE(at, std::string::npos) << key;
    // The value ends at the next comma or line break: With("generation", "0") cuts out
    // "generation": 7 and leaves the comma. "state" comes last and has no comma, so the line break
    // ends it. This holds only while no value in the record contains a comma.
    std::size_t end = r.find_first_of(",\n", at);
    return r.replace(at, end - at, "\"" + key + "\": " + value);
  }

  // An empty record stands for the good one. The folder gets mode 0700 explicitly, since
  // create_directories leaves the mode to the umask.
  void Stage(const std::string& package, const std::string& record = "") {
    fs::create_directories(folder());
    ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
    WriteFile(staged(), package);
    WriteFile(folder() / "transaction.json", record.empty() ? Record() : record);
  }

  TempDir dir_;
  fs::path transactions_;
  crypto::Ed25519KeyPair keys_;
  // 18 bytes of text and 70000 of filler, 70018 in all, which is more than 64 KiB.
  std::string package_ = "MSI package bytes\n" + std::string(70000, 'p');
};

TEST_F(StagedUpdate, LoadsAVerifiedRecordWithTheStagedPathFilledIn) {
  appupdate::Transaction t;
  // Filled beforehand to show that the load replaces what the caller's object held.
  t.state = "left over";
  auto loaded = appupdate::LoadVerifiedTransaction(transactions_, kID, keys_.public_key, &t);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(t.id, kID);
  EXPECT_EQ(t.state, "verified");
  // The record holds only "artifact.msi"; the full path is the loader's doing.
  EXPECT_EQ(t.stageFile, staged().string());
  EXPECT_TRUE(t.replacementRequested);
  EXPECT_EQ(t.generation, 7);
}

// Each case must fail, leave the output empty and report the right kind of error. The kind matters
// to callers: ErrArtifactUntrusted is a verdict on the package, while a bad identity, record or
// folder must not carry it.
TEST_F(StagedUpdate, RefusesEveryRecordItCannotTrust) {
  const std::string untrusted = "appupdate: downloaded artifact is not trusted";
  struct Case {
    const char* name;
    std::string record;  // empty: the good one
    std::string id = kID;
    // Runs after the good files are staged, so it can spoil them on disk or write another record
    // over the first.
    std::function<void(StagedUpdate&)> prepare = nullptr;
    std::string message;
    bool wrapsUntrusted = false;
    // Only whether it is empty counts: any text makes the loop drop the key's first byte, leaving
    // 31.
    std::string keySuffix = "";
  };
  // Record() and With() are evaluated here, when the fixture's keys already exist. Among the
  // signatures, 126 digits of 'a' decode well but to 63 bytes, and 128 of 'z' have the right
  // length but are no hexadecimal; both get the same message.
  const Case cases[] = {
      {"upper-case id", "", "0123456789ABCDEF0123456789ABCDEF", nullptr, "appupdate: invalid helper transaction identity"},
      {"id with a non-hex character", "", "0123456789abcdef0123456789abcdeg", nullptr,
       "appupdate: invalid helper transaction identity"},
      {"id of 31 characters", "", kID.substr(1), nullptr, "appupdate: invalid helper transaction identity"},
      {"id with a path", "", "../" + kID.substr(3), nullptr, "appupdate: invalid helper transaction identity"},
      {"key of 31 bytes", "", kID, nullptr, "appupdate: invalid helper transaction identity", false, "short"},
      {"duplicate key at depth", Record("  \"extra\": {\"a\": 1, \"a\": 2},\n"), kID, nullptr,
       "appupdate: malformed helper transaction"},
      {"duplicate top-level key", Record("  \"state\": \"verified\",\n"), kID, nullptr,
       "appupdate: malformed helper transaction"},
      {"trailing value", Record() + " {}", kID, nullptr, "appupdate: malformed helper transaction"},
      {"state replacing", With("state", "\"replacing\""), kID, nullptr, "appupdate: invalid helper transaction"},
      {"generation 0", With("generation", "0"), kID, nullptr, "appupdate: invalid helper transaction"},
      {"schema 2", With("schemaVersion", "2"), kID, nullptr, "appupdate: invalid helper transaction"},
      {"other id inside", With("transactionID", "\"ffffffffffffffffffffffffffffffff\""), kID, nullptr,
       "appupdate: invalid helper transaction"},
      {"no installed version", With("installedVersion", "\"\""), kID, nullptr, "appupdate: invalid helper transaction"},
      {"equal versions", With("targetVersion", "\"1.4.0\""), kID, nullptr,
       "appupdate: helper transaction target is not a newer stable version"},
      {"older target", With("targetVersion", "\"1.3.9\""), kID, nullptr,
       "appupdate: helper transaction target is not a newer stable version"},
      {"unparsable target", With("targetVersion", "\"one\""), kID, nullptr,
       "appupdate: helper transaction target is not a newer stable version"},
      {"prerelease target", With("targetVersion", "\"1.5.0-rc.1\""), kID, nullptr,
       "appupdate: helper transaction uses a prerelease version"},
      {"kind exe", With("artifactKind", "\"exe\""), kID, nullptr, "appupdate: unsupported helper artifact"},
      {"stage file with a folder", With("stageFile", "\"sub/artifact.msi\""), kID, nullptr,
       "appupdate: invalid staged artifact path"},
      {"stage file absolute", With("stageFile", "\"/etc/shadow\""), kID, nullptr, "appupdate: invalid staged artifact path"},
      {"stage file dot", With("stageFile", "\".\""), kID, nullptr, "appupdate: invalid staged artifact path"},
      {"stage file dot dot", With("stageFile", "\"..\""), kID, nullptr, "appupdate: invalid staged artifact path"},
      {"stage file empty", With("stageFile", "\"\""), kID, nullptr, "appupdate: invalid staged artifact path"},
      {"signature of 63 bytes", With("artifactSignature", "\"" + std::string(126, 'a') + "\""), kID, nullptr,
       untrusted + ": staged artifact signature failed", true},
      {"signature not hex", With("artifactSignature", "\"" + std::string(128, 'z') + "\""), kID, nullptr,
       untrusted + ": staged artifact signature failed", true},
      {"package changed by one byte", "", kID, [](StagedUpdate& s) {
         std::string changed = s.package_;
         // Turns the 'a' of "package" (0x61) into 0x60; the length stays the same, so only the
         // digest can tell.
         changed[5] ^= 1;
         WriteFile(s.staged(), changed);
       }, untrusted + ": staged artifact digest changed", true},
      {"upper-case digest", "", kID, [](StagedUpdate& s) {
         std::string digest = s.Digest(s.package_);
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // Puts the first seven characters back in lower case, so that only the hexadecimal digits
         // differ from the good record. They still spell the same number, but the digest is
         // compared in its lower-case form.
         digest.replace(0, 7, "sha256:");
         WriteFile(s.folder() / "transaction.json", s.With("artifactDigest", "\"" + digest + "\""));
       }, untrusted + ": staged artifact digest changed", true},
      {"signature over the hex digest", "", kID, [](StagedUpdate& s) {
         // Dropping the seven characters of "sha256:" leaves 64 digits. The signature over that
         // text is genuine, yet it does not cover the 32 raw bytes.
         const std::string hexText = s.Digest(s.package_).substr(7);
         WriteFile(s.folder() / "transaction.json",
                   s.With("artifactSignature", "\"" + s.SignatureHex(hexText) + "\""));
       }, untrusted + ": staged artifact signature failed", true},
      {"signature over the file", "", kID, [](StagedUpdate& s) {
         // Again a genuine signature by the right key, here over the package itself instead of its
         // digest.
         WriteFile(s.folder() / "transaction.json", s.With("artifactSignature", "\"" + s.SignatureHex(s.package_) + "\""));
       }, untrusted + ": staged artifact signature failed", true},
      {"package a link", "", kID, [](StagedUpdate& s) {
         // The link leads to the very bytes that were signed, so being a link is the sole ground
         // for refusal.
         fs::rename(s.staged(), s.folder() / "real.msi");
         fs::create_symlink(s.folder() / "real.msi", s.staged());
       }, "", true},
      {"package hard-linked", "", kID, [](StagedUpdate& s) { fs::create_hard_link(s.staged(), s.dir_ / "second.msi"); },
       "", true},
      {"package readable by others", "", kID, [](StagedUpdate& s) { ASSERT_EQ(::chmod(s.staged().c_str(), 0644), 0); },
       "", true},
      {"package missing", "", kID, [](StagedUpdate& s) { fs::remove(s.staged()); }, "", true},
      {"record foreign-owned", "", kID, [](StagedUpdate& s) {
         // No owner is trusted at this point, so a record belonging to another account is refused
         // although its content is good.
         ASSERT_EQ(::chown((s.folder() / "transaction.json").c_str(), kDesktopUser, kDesktopUser), 0);
       }, ""},
      {"record a link", "", kID, [](StagedUpdate& s) {
         fs::rename(s.folder() / "transaction.json", s.dir_ / "elsewhere.json");
         fs::create_symlink(s.dir_ / "elsewhere.json", s.folder() / "transaction.json");
       }, ""},
      {"folder a link", "", kID, [](StagedUpdate& s) {
         // The files behind the link are untouched; the folder check refuses before the record is
         // opened, which is why the message lacks the "read helper transaction" prefix.
         fs::rename(s.folder(), s.dir_ / "moved");
         fs::create_directory_symlink(s.dir_ / "moved", s.folder());
       }, "appupdate: transaction directory is unsafe"},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    // This second link lies outside folder(), so removing the folder does not take it away.
    fs::remove(dir_ / "second.msi");
    Stage(package_, c.record);
    if (c.prepare) c.prepare(*this);
    appupdate::Transaction t;
    // A leftover value, so that the comparison below proves the output was cleared and not merely
    // left alone.
    t.id = "stale";
    const std::string key = c.keySuffix.empty() ? keys_.public_key : keys_.public_key.substr(1);
    auto loaded = appupdate::LoadVerifiedTransaction(transactions_, c.id, key, &t);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(t, appupdate::Transaction{}) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(loaded.error().Message(), c.message) << c.name;
    }
    // Compared both ways: a case that does not expect the untrusted error fails if it gets one.
    EXPECT_EQ(errors::Is(loaded.error(), appupdate::ErrArtifactUntrusted), c.wrapsUntrusted)
        << c.name << ": " << loaded.error().Message();
    // The case's name selects this check, so renaming a case that begins with "record" changes
    // what is tested. The reason after the prefix is left open.
    if (std::string(c.name).starts_with("record")) {
      EXPECT_TRUE(loaded.error().Message().starts_with("appupdate: read helper transaction: ")) << c.name;
    }
    // Cases with no fixed message still have to be refused on opening the package, before its
    // digest or signature is looked at.
    if (c.wrapsUntrusted && c.message.empty()) {
      EXPECT_TRUE(loaded.error().Message().starts_with(untrusted + ": staged artifact is unsafe: "))
          << c.name << ": " << loaded.error().Message();
    }
  }
}

// The record is read up to 1 MiB, 1048576 bytes, and no further.
TEST_F(StagedUpdate, ReadsARecordOfAtMostOneMebibyte) {
  // Trailing spaces are allowed after the JSON value, so the padding changes nothing but the
  // length. The size must not be below the record's own, or the unsigned subtraction wraps round.
  auto padded = [&](std::size_t size) {
    std::string r = Record();
    return r + std::string(size - r.size(), ' ');
  };
  Stage(package_, padded(1048576));
  appupdate::Transaction t;
  auto exact = appupdate::LoadVerifiedTransaction(transactions_, kID, keys_.public_key, &t);
  EXPECT_TRUE(exact) << exact.error().Message();
  fs::remove_all(folder());
  // One byte more than the record just accepted, and otherwise the same content, so only the limit
  // can refuse it.
  Stage(package_, padded(1048577));
  auto over = appupdate::LoadVerifiedTransaction(transactions_, kID, keys_.public_key, &t);
  ASSERT_FALSE(over);
  EXPECT_TRUE(errors::Is(over.error(), appupdate::errUpdateFileTooLarge)) << over.error().Message();
}

// The counterpart of the refusals: deviations that must not stop a load. Unknown keys pass even
// with nested values, although a duplicate key inside one does not. The target v1.5.0+b7 has no
// hyphen and still compares as newer than 1.4.0.
TEST_F(StagedUpdate, AcceptsWhatTheRecordMayHoldBesides) {
  struct Case {
    const char* name;
    std::string record;
  } cases[] = {
      {"unknown key", Record("  \"comment\": {\"nested\": [1, 2]},\n")},
      {"leading v and build metadata", With("targetVersion", "\"v1.5.0+b7\"")},
      {"kind dmg", With("artifactKind", "\"dmg\"")},
      {"no replacement request", [&] {
         std::string r = Record();
         // The line is 32 characters long: two spaces, 22 for the quoted key, a colon, a space,
         // "true", a comma and the line break.
         return r.erase(r.find("  \"replacementRequested\": true,\n"), 32);
       }()},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    Stage(package_, c.record);
    appupdate::Transaction t;
    auto loaded = appupdate::LoadVerifiedTransaction(transactions_, kID, keys_.public_key, &t);
    EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().Message();
    EXPECT_EQ(t.stageFile, staged().string()) << c.name;
  }
}

TEST_F(StagedUpdate, TheDesktopUsersFilesAreTrustedOnlyOnceItsOwnerIs) {
  // All three change hands while the transactions folder above them stays root's.
  for (const fs::path& p : {folder(), staged(), folder() / "transaction.json"}) {
    ASSERT_EQ(::chown(p.c_str(), kDesktopUser, kDesktopUser), 0);
  }
  appupdate::Transaction t;
  auto refused = appupdate::LoadVerifiedTransaction(transactions_, kID, keys_.public_key, &t);
  ASSERT_FALSE(refused);
  // The folder is checked before the record and the package, so it is the one reported.
  EXPECT_EQ(refused.error().Message(), "appupdate: transaction directory is unsafe");

  // A refused SID must leave the trusted owner unset. The second entry has the right number but 2
  // where a user's SID has 1, the fourth is a bare number, and the last lacks the number
  // altogether.
  for (const char* bad : {"", "S-1-22-2-4242", "S-1-5-21-1-2-3-1001", "4242", "S-1-22-1-"}) {
    auto trusted = appupdate::TrustTransactionOwner(bad);
    ASSERT_FALSE(trusted) << bad;
    EXPECT_EQ(trusted.error().Message(), "appupdate: invalid transaction owner") << bad;
  }
  ASSERT_TRUE(appupdate::TrustTransactionOwner("S-1-22-1-4242"));
  EXPECT_EQ(appupdate::transactionOwner(), "S-1-22-1-4242");
  // Nothing on disk has changed since the refusal above; the trusted owner alone makes the
  // difference.
  auto loaded = appupdate::LoadVerifiedTransaction(transactions_, kID, keys_.public_key, &t);
  EXPECT_TRUE(loaded) << loaded.error().Message();
}

TEST_F(StagedUpdate, AReadErrorWhileHashingIsNoVerdictOnThePackage) {
  // Reading from a write-only descriptor fails, and without O_TRUNC the package keeps its content.
  platform::UniqueFd writeOnly(::open(staged().c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writeOnly);
  const crypto::Digest d = crypto::SHA256Of(package_);
  auto sig = crypto::SignEd25519(keys_.seed, crypto::DigestBytes(d));
  // Digest, signature and key are all correct here, so the failure can come only from the read.
  auto verified = appupdate::verifyOpenArtifact(writeOnly.get(), staged(), crypto::DigestText(d), *sig, keys_.public_key);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().Message().starts_with("appupdate: read staged artifact: ")) << verified.error().Message();
  // Lets a caller tell a disk error from a forged package.
  EXPECT_FALSE(errors::Is(verified.error(), appupdate::ErrArtifactUntrusted));

  // The same proof through the path succeeds, which shows that the arguments above were good.
  auto good = appupdate::verifyStagedArtifact(staged(), crypto::DigestText(d), *sig, keys_.public_key);
  EXPECT_TRUE(good) << good.error().Message();
}

// Adds a root-owned folder for the copy and a transaction that has passed the loader, so that its
// tests begin where the updater would call CopyVerifiedArtifact.
class ProtectedCopy : public StagedUpdate {
 public:
  void SetUp() override {
    StagedUpdate::SetUp();
    // Without this the set-up would go on after the base class skipped, with no keys and nothing
    // staged.
    if (IsSkipped()) return;
    protected_ = dir_ / "Program Files/Ostrevale";
    fs::create_directories(protected_);
    // Both levels need a fixed mode, because the folder check looks at every component and not
    // just the last.
    ASSERT_EQ(::chmod((dir_ / "Program Files").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(protected_.c_str(), 0755), 0);
    ASSERT_TRUE(appupdate::LoadVerifiedTransaction(transactions_, kID, keys_.public_key, &loaded_));
  }
  fs::path destination() const { return protected_ / (".Quorvantide-update-" + kID + ".msi"); }
  fs::path protected_;
  appupdate::Transaction loaded_;
};

TEST_F(ProtectedCopy, IsRootsReadOnlyFileHeldUntilItIsRemoved) {
  auto copy = appupdate::CopyVerifiedArtifact(destination(), keys_.public_key, loaded_);
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(ReadFile(destination()), package_);
  struct stat st {};
  // lstat does not follow a link, so these values belong to the name itself.
  ASSERT_EQ(::lstat(destination().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask keeps the set-user, set-group and sticky bits as well, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_TRUE(copy->Unchanged());

  ASSERT_TRUE(copy->Remove());
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(ProtectedCopy, RemovedAlsoFromAFolderPutInPlaceOfTheHeldOne) {
  // An installer that swaps the whole folder keeps what the old one held
  // beside the product by linking it into the new tree.
  auto copy = appupdate::CopyVerifiedArtifact(destination(), keys_.public_key, loaded_);
  ASSERT_TRUE(copy) << copy.error().Message();
  const fs::path swapped = dir_ / "Program Files/.swapped";
  // Made beside the protected folder, and so on the same file system, which both the hard link and
  // the exchange need.
  fs::create_directory(swapped);
  ASSERT_EQ(::chmod(swapped.c_str(), 0755), 0);
  // A hard link is the same file under another name, so it matches the identity the copy
  // remembers.
  fs::create_hard_link(destination(), swapped / destination().filename());
  WriteFile(swapped / "kept", "another program's file", 0644);
  // Swaps the two names in one step. From here on the protected path leads to the new tree, while
  // the folder the copy holds open is found under ".swapped".
  ASSERT_EQ(::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, protected_.c_str(), RENAME_EXCHANGE), 0);

  // One call has to delete two links: one through the held folder, the other through the path
  // looked up afresh.
  ASSERT_TRUE(copy->Remove());
  EXPECT_FALSE(fs::exists(destination())) << "the link in the folder now in place";
  EXPECT_FALSE(fs::exists(swapped / destination().filename())) << "the held folder's own";
  // Removal goes by name and identity, so other entries in the new folder stay.
  EXPECT_TRUE(fs::exists(protected_ / "kept"));
}

// Each change trips a different condition in Unchanged: another file under the name, another size,
// a link count of 2, and no file at the name.
TEST_F(ProtectedCopy, NoticesAReplacedOrChangedCopy) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> tamper;
  } cases[] = {
      {"replaced", [](const fs::path& p) {
         // The copy still holds the removed file open, so its inode number cannot be given to the
         // new file and the two stay distinguishable.
         fs::remove(p);
         WriteFile(p, "another package", 0400);
       }},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "x"; }},
      {"hard-linked", [](const fs::path& p) { fs::create_hard_link(p, p.parent_path() / "second"); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
  };
  for (const auto& c : cases) {
    // The copy is created exclusively, so the file left by the previous case has to go first.
    fs::remove_all(protected_);
    fs::create_directory(protected_);
    ASSERT_EQ(::chmod(protected_.c_str(), 0755), 0);
    auto copy = appupdate::CopyVerifiedArtifact(destination(), keys_.public_key, loaded_);
    ASSERT_TRUE(copy) << c.name << ": " << copy.error().Message();
    c.tamper(destination());
    auto unchanged = copy->Unchanged();
    ASSERT_FALSE(unchanged) << c.name;
    EXPECT_EQ(unchanged.error(), appupdate::errProtectedArtifactChanged) << c.name;
  }
}

// Covers refusals before, during and after the copying. In each case the destination must end up
// absent and the staged package still present.
TEST_F(ProtectedCopy, RefusesDestinationsAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    fs::path destination;
    // May spoil the files on disk or the case's own copy of the transaction.
    std::function<void(ProtectedCopy&, appupdate::Transaction&)> prepare;
    std::string message;  // empty: see below
    bool wrapsUntrusted = false;
    bool folderUnsafe = false;
  };
  const std::string untrusted = "appupdate: downloaded artifact is not trusted";
  const Case cases[] = {
      {"relative", "relative.msi", nullptr, "appupdate: invalid protected artifact destination"},
      {"the source itself", staged(), nullptr, "appupdate: invalid protected artifact destination"},
      {"the source uncleaned", staged(), [](ProtectedCopy&, appupdate::Transaction& t) {
         // Spells the source as folder/./artifact.msi. Normalising it gives the destination's
         // spelling, so the two are still recognised as one file.
         t.stageFile = (fs::path(t.stageFile).parent_path() / "." / "artifact.msi").string();
       }, "appupdate: invalid protected artifact destination"},
      {"source changed after the load", destination(), [](ProtectedCopy& s, appupdate::Transaction&) {
         // The load accepted the package earlier; only the second proof, made on the copy, can
         // notice that the last 'p' has become 'q'.
         std::string changed = s.package_;
         changed.back() ^= 1;
         WriteFile(s.staged(), changed);
       }, untrusted + ": staged artifact digest changed", true},
      {"source a link", destination(), [](ProtectedCopy& s, appupdate::Transaction&) {
         fs::rename(s.staged(), s.folder() / "real.msi");
         fs::create_symlink(s.folder() / "real.msi", s.staged());
       }, "", true},
      {"bad signature", destination(), [](ProtectedCopy&, appupdate::Transaction& t) {
         // These 126 digits decode to 63 bytes. That is noticed only after the bytes were written,
         // so this case also shows that a finished copy is deleted again.
         t.artifactSignature = std::string(126, 'a');
       }, untrusted + ": staged artifact signature failed", true},
      {"folder writable by a group", destination(), [](ProtectedCopy& s, appupdate::Transaction&) {
         // 0775 & 022 leaves 020, the group's write bit.
         ASSERT_EQ(::chmod(s.protected_.c_str(), 0775), 0);
       }, "", false, true},
      {"folder sticky and world-writable", destination(), [](ProtectedCopy& s, appupdate::Transaction&) {
         // A sticky bit stops others from deleting foreign files but not from adding their own, so
         // it does not excuse the write bits.
         ASSERT_EQ(::chmod(s.protected_.c_str(), 01777), 0);
       }, "", false, true},
      {"folder the user's", destination(), [](ProtectedCopy& s, appupdate::Transaction&) {
         // The mode is still 0755 here; the owner alone causes the refusal.
         ASSERT_EQ(::chown(s.protected_.c_str(), kDesktopUser, kDesktopUser), 0);
       }, "", false, true},
      {"a link above", destination(), [](ProtectedCopy& s, appupdate::Transaction&) {
         // The copy's own folder remains as it should be; a link further up the path is enough.
         fs::rename(s.dir_ / "Program Files", s.dir_ / "Real Program Files");
         fs::create_directory_symlink(s.dir_ / "Real Program Files", s.dir_ / "Program Files");
       }, "", false, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "Program Files");
    // After the link case the name above is only a link, and remove_all does not follow it, so the
    // real folder is removed on its own.
    fs::remove_all(dir_ / "Real Program Files");
    fs::create_directories(protected_);
    ASSERT_EQ(::chmod((dir_ / "Program Files").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(protected_.c_str(), 0755), 0);
    fs::remove_all(folder());
    Stage(package_);
    // A fresh copy for each case, so that edits to the signature or path do not reach the next
    // one.
    appupdate::Transaction t = loaded_;
    if (c.prepare) c.prepare(*this, t);
    auto copy = appupdate::CopyVerifiedArtifact(c.destination, keys_.public_key, t);
    ASSERT_FALSE(copy) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(copy.error().Message(), c.message) << c.name;
    }
    EXPECT_EQ(errors::Is(copy.error(), appupdate::ErrArtifactUntrusted), c.wrapsUntrusted)
        << c.name << ": " << copy.error().Message();
    // With the check before it, this sorts each refusal: untrusted package, unsafe folder, or
    // neither for an invalid destination.
    EXPECT_EQ(errors::Is(copy.error(), appupdate::errProtectedFolderUnsafe), c.folderUnsafe)
        << c.name << ": " << copy.error().Message();
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link left at the destination would
    // count.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination(), ec))) << c.name;
    // Only the size is compared, because one case alters a byte on purpose without changing the
    // length.
    EXPECT_EQ(ReadFile(staged()).size(), package_.size()) << c.name;
  }
  auto shortKey = appupdate::CopyVerifiedArtifact(destination(), keys_.public_key.substr(1), loaded_);
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Message(), "appupdate: invalid protected artifact destination");
}

TEST_F(ProtectedCopy, AnExistingDestinationIsNeitherOverwrittenNorDeleted) {
  WriteFile(destination(), "what was there", 0600);
  auto copy = appupdate::CopyVerifiedArtifact(destination(), keys_.public_key, loaded_);
  ASSERT_FALSE(copy);
  // Creation fails before the copy has an identity to clean up by, so the deletion step is never
  // reached.
  EXPECT_TRUE(errors::Is(copy.error(), platform::ErrExist)) << copy.error().Message();
  EXPECT_EQ(ReadFile(destination()), "what was there");
}

TEST(TrustAnchor, TheBuiltInKeyIsOneEd25519Key) {
  // 28 bytes for the first line, 62 for the 60 base64 characters of a 44-byte key structure, and
  // 26 for the last, each with its CR LF.
  EXPECT_EQ(appupdate::productionTrustAnchorPEM.size(), 116u);
  EXPECT_TRUE(appupdate::productionTrustAnchorPEM.starts_with("-----BEGIN PUBLIC KEY-----\r\n"));
  auto key = appupdate::ProductionTrustAnchor();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->size(), 32u);

  // A well-formed public key of another kind: it gets through the parser and is turned away by the
  // check for Ed25519.
  const std::string rsa =
      "-----BEGIN PUBLIC KEY-----\r\n"
      "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf\r\n"
      "9Cnzj4p4WGeKLs1Pt8QuKUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==\r\n"
      "-----END PUBLIC KEY-----\r\n";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"no block", "no key here", "appupdate: production trust anchor has no PEM block"},
      {"an RSA key", rsa, "appupdate: production trust anchor is not Ed25519"},
  };
  for (const auto& c : cases) {
    auto parsed = appupdate::trustAnchorFrom(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().Message(), c.message) << c.name;
  }
  // The PEM frame is intact but its body is no key, so the refusal is the parser's own error,
  // passed on unchanged.
  auto garbled = appupdate::trustAnchorFrom("-----BEGIN PUBLIC KEY-----\r\nAAAA\r\n-----END PUBLIC KEY-----\r\n");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(errors::Is(garbled.error(), crypto::ErrInvalidPKIX)) << garbled.error().Message();
}

}  // namespace
