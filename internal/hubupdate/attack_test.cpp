// Attacks on the release channel, against the real checker over loopback
// HTTPS. Each row starts from a trusted, committed release (generation 5,
// version 1.2.0) with an older publication (generation 3) still on the
// server, mounts one attack, and must be refused with nothing written to
// the high-water cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "hubupdate/formats.h"
#include "hubupdate/hubupdate.h"
#include "hubupdate/testing/release_fixture.h"

namespace hubupdate {
namespace {

using nlohmann::ordered_json;
using releaseserver::Fault;

// Runs each row of a table of forged, replayed, oversized, stalled or redirected publications
// through the checker and compares the refusal with the row's error class and text. Attacks()
// supplies the rows, and a row's mount function acts on an Attack, which publishes releases and
// sets faults on its server. The test builds a new Attack per row, publishes old_ and good_,
// commits good_ with a Check, saves the cache bytes and only then mounts. That order matters: some
// rows serve bytes of old_ or good_ again, and the saved bytes are what the cache must still hold
// afterwards.
class Attack : public testing::ReleaseFixture {
 public:
  // GoogleTest leaves TestBody pure virtual; the empty override makes the class concrete, so the
  // table test can build one by hand for each row.
  void TestBody() override {}
  releaseserver::Published old_;   // generation 3, version 1.1.0
  releaseserver::Published good_;  // generation 5, version 1.2.0, committed
  // Set only by the redirect rows, as a server path without the base URL, the form in which the
  // request log is searched. Empty skips that search.
  std::string redirect_target_;

  // Publishes generation 6 (or the given one) with the edits of the row.
  releaseserver::Published Next(std::function<void(releaseserver::Publication&)> edit,
                                std::int64_t generation = 6, std::string version = "1.3.0") {
    auto pub = Pub(generation, version);
    // The edit must run before Publish, as it changes what Publish builds: signer, releases, path
    // or the edit hooks. Rows that pass nullptr get a plain 1.3.0 at generation 6 and then put a
    // fault on one of its objects.
    if (edit) edit(pub);
    return Publish(pub);
  }
  void SetFault(const std::string& path, releaseserver::Fault f) { server_->SetFault(path, std::move(f)); }
  releaseserver::Server& server() { return *server_; }
  const releaseserver::SigningKey& stranger() const { return stranger_; }
};

// Swaps the object references of the first two manifest entries, so the
// release's reference names the other release's manifest.
void SwapManifestRefs(ordered_json& payload) {
  // Key and digest move together, so each fetched manifest still matches the digest beside its
  // key. The check thus gets past the digest comparison and must notice that the manifest's
  // content disagrees with the feed. The payload needs two manifests, which is why the rows using
  // this add a second release.
  auto& a = payload["manifests"][0];
  auto& b = payload["manifests"][1];
  std::swap(a["key"], b["key"]);
  std::swap(a["sha256"], b["sha256"]);
}

struct AttackCase {
  std::string name;
  // Called after the good release is committed and the cache bytes are saved, so whatever it
  // publishes counts as the attack.
  std::function<void(Attack&)> mount;
  // Check resolves and commits; kInstall resolves, downloads the package
  // over HTTPS and authenticates the file as an install would.
  enum class Op { kCheck, kInstall } op = Op::kCheck;
  // The class the failure must carry; nullopt for package authentication,
  // whose failures carry none and are told by their exact text.
  std::optional<errors::Error> sentinel;
  // The whole expected text, compared exactly; empty leaves only the class to be checked, as for
  // the stalled pointer.
  std::string message = "";
  // Zero runs the row under the fixture's own context without an added timeout.
  std::chrono::milliseconds deadline{0};
};

std::vector<AttackCase> Attacks() {
  using Op = AttackCase::Op;
  // The smallest size that must be refused: the expected texts give the limit as 1048576, so this
  // is 1048577.
  const std::size_t over = maxObjectBytes + 1;
  return {
      {"rollback to an older generation", [](Attack& a) { a.Next(nullptr, 4, "1.1.0"); }, Op::kCheck,
       ErrCatalogTampered, ErrCatalogTampered.Message() + ": " + ErrGenerationRegression.Message()},
      {"same generation with another release", [](Attack& a) { a.Next(nullptr, 5, "1.2.1"); }, Op::kCheck,
       ErrCatalogTampered, ErrCatalogTampered.Message() + ": " + ErrValidatorConflict.Message()},
      {"same generation, same version, other package",
       [](Attack& a) {
         // Generation 5 and version 1.2.0 both equal the committed mark, so only the digest
         // comparison in checkHighWater is left to raise the conflict.
         a.Next([](auto& pub) { pub.releases[0].package = "evil"; }, 5, "1.2.0");
       },
       Op::kCheck, ErrCatalogTampered, ErrCatalogTampered.Message() + ": " + ErrValidatorConflict.Message()},
      {"replayed older pointer",
       [](Attack& a) { a.server().Put(a.old_.pointer_path, a.old_.pointer_bytes); }, Op::kCheck,
       ErrCatalogTampered, ErrCatalogTampered.Message() + ": " + ErrGenerationRegression.Message()},
      {"pointer signed by an unknown key",
       [](Attack& a) { a.Next([&a](auto& pub) { pub.signer = a.stranger(); }); }, Op::kCheck, ErrCatalogTampered,
       ErrCatalogTampered.Message() + ": " + ErrEnvelopeKeyIDUnknown.Message()},
      {"pointer signed by the wrong key under the trusted id",
       [](Attack& a) {
         a.Next([&a](auto& pub) {
           pub.signer = a.stranger();
           // With the trusted id the key lookup succeeds, so the failure moves from an unknown key
           // id, as in the row above, to the signature itself.
           pub.key_id = testing::ReleaseFixture::kKeyID;
         });
       },
       Op::kCheck, ErrCatalogTampered, ErrCatalogTampered.Message() + ": " + ErrEnvelopeSignatureInvalid.Message()},
      {"envelope generation raised over the signed one",
       [](Attack& a) { a.Next([](auto& pub) { pub.edit_envelope = [](ordered_json& e) { e["generation"] = 99; }; }); },
       Op::kCheck, ErrCatalogTampered, ErrCatalogTampered.Message() + ": " + ErrEnvelopePayloadMismatch.Message()},
      {"manifest of another app",
       [](Attack& a) {
         a.Next([](auto& pub) {
           pub.releases.push_back(testing::ReleaseFixture::Rel("1.3.0", "saxel"));
           pub.edit_payload = SwapManifestRefs;
         });
       },
       Op::kCheck, ErrCatalogTampered, ErrCatalogTampered.Message() + ": release manifest disagrees with feed"},
      {"manifest of another platform",
       [](Attack& a) {
         a.Next([](auto& pub) {
           // Same version as the main release; only platform and package kind differ, so the
           // version alone cannot reveal the swap.
           auto mac = testing::ReleaseFixture::Rel("1.3.0");
           mac.os = "darwin";
           mac.arch = "arm64";
           mac.kind = "pkg";
           pub.releases.push_back(mac);
           pub.edit_payload = SwapManifestRefs;
         });
       },
       Op::kCheck, ErrCatalogTampered, ErrCatalogTampered.Message() + ": release manifest disagrees with feed"},
      {"feed bytes that do not match their digest",
       [](Attack& a) {
         auto p = a.Next(nullptr);
         // A trailing newline leaves the JSON value unchanged, so the refusal has to come from the
         // digest over the raw bytes.
         a.SetFault(p.feed.key, Fault::Body(p.feed_bytes + "\n"));
       },
       Op::kCheck, ErrCatalogTampered, ErrCatalogTampered.Message() + ": object digest mismatch"},
      {"manifest bytes that do not match their digest",
       [](Attack& a) {
         auto p = a.Next(nullptr);
         // The bytes served are the genuine manifest of 1.2.0; being authentic for another release
         // does not help them under this reference.
         a.SetFault(p.packages[0].manifest.key, Fault::Body(a.good_.packages[0].manifest_bytes));
       },
       Op::kCheck, ErrCatalogTampered, ErrCatalogTampered.Message() + ": object digest mismatch"},
      {"package signed by another key",
       [](Attack& a) { a.Next([&a](auto& pub) { pub.package_signer = a.stranger(); }); }, Op::kInstall,
       std::nullopt, "hubupdate: artifact signature verification failed"},
      {"package bytes that do not match their digest",
       [](Attack& a) {
         auto p = a.Next(nullptr);
         // The added byte spoils the signature too, but VerifyArtifactBytes judges the digest
         // first, hence the digest text in this row.
         a.SetFault(p.packages[0].object.key, Fault::Body(p.packages[0].release.package + "!"));
       },
       Op::kInstall, std::nullopt, "hubupdate: artifact digest verification failed"},
      {"pointer one byte over the limit", [](Attack& a) { a.SetFault("channels/production.json", Fault::Oversize(over)); },
       Op::kCheck, ErrCatalogUnreachable,
       ErrCatalogUnreachable.Message() + ": hubupdate: response exceeds 1048576 bytes"},
      {"feed one byte over the limit",
       [](Attack& a) { a.SetFault(a.Next(nullptr).feed.key, Fault::Oversize(over)); }, Op::kCheck,
       ErrCatalogUnreachable, ErrCatalogUnreachable.Message() + ": object fetch failed"},
      {"manifest one byte over the limit",
       [](Attack& a) { a.SetFault(a.Next(nullptr).packages[0].manifest.key, Fault::Oversize(over)); }, Op::kCheck,
       ErrCatalogUnreachable, ErrCatalogUnreachable.Message() + ": object fetch failed"},
      {"pointer without end", [](Attack& a) { a.SetFault("channels/production.json", Fault::Endless()); }, Op::kCheck,
       ErrCatalogUnreachable, ErrCatalogUnreachable.Message() + ": hubupdate: response exceeds 1048576 bytes"},
      {"feed without end", [](Attack& a) { a.SetFault(a.Next(nullptr).feed.key, Fault::Endless()); }, Op::kCheck,
       ErrCatalogUnreachable, ErrCatalogUnreachable.Message() + ": object fetch failed"},
      {"pointer stalls past the deadline",
       [](Attack& a) { a.SetFault("channels/production.json", Fault::Stall(std::chrono::seconds(30))); }, Op::kCheck,
       ErrCatalogUnreachable, "", std::chrono::seconds(2)},
      {"manifest stalls past the deadline",
       [](Attack& a) { a.SetFault(a.Next(nullptr).packages[0].manifest.key, Fault::Stall(std::chrono::seconds(30))); },
       Op::kCheck, ErrCatalogUnreachable, ErrCatalogUnreachable.Message() + ": object fetch failed",
       std::chrono::seconds(2)},
      {"pointer redirected",
       [](Attack& a) {
         // The redirect leads to a properly signed generation 6, so a checker that followed it
         // would find a newer release instead of failing on bad content.
         auto p = a.Next([](auto& pub) { pub.pointer_path = "channels/elsewhere.json"; });
         a.redirect_target_ = p.pointer_path;
         a.SetFault("channels/production.json", Fault::Redirect(a.server().BaseURL() + "/" + p.pointer_path));
       },
       Op::kCheck, ErrCatalogUnreachable, ErrCatalogUnreachable.Message() + ": hubupdate: catalog returned status 302"},
      {"feed redirected",
       [](Attack& a) {
         auto p = a.Next(nullptr);
         // The target is an object that the server really holds, and a followed redirect would
         // show up in the request log.
         a.redirect_target_ = a.good_.feed.key;
         a.SetFault(p.feed.key, Fault::Redirect(a.server().BaseURL() + "/" + a.good_.feed.key));
       },
       Op::kCheck, ErrCatalogUnreachable, ErrCatalogUnreachable.Message() + ": object fetch failed"},
  };
}

// What an installer does with a resolved release: download, authenticate.
errors::Result<void> Install(Attack& a, const CatalogChecker& checker) {
  auto release = TRY(checker.ResolveLatestPackage(a.ctx_));
  auto client = TRY(httpsclient::Client::New(a.server().ClientOptions()));
  auto response = TRY(client.Get(a.ctx_, release.URL, 1 << 20));
  if (response.status != 200) return errors::Errorf("download status %d", response.status);
  auto path = a.dir_ / "download.msi";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before VerifyArtifact reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << response.body;
  TRY(release.VerifyArtifact(path));
  // Committing comes last: a package that fails authentication returns above and leaves the
  // high-water mark alone.
  return checker.CommitResolvedRelease(release);
}

TEST(AttackTable, EveryAttackIsRefusedAndNothingIsWritten) {
  for (const AttackCase& c : Attacks()) {
    SCOPED_TRACE(c.name);
    Attack a;
    a.SetUp();
    a.old_ = a.Publish(a.Pub(3, "1.1.0"));
    a.good_ = a.Publish(a.Pub(5, "1.2.0"));
    // This Check commits generation 5, which gives the rollback and conflict rows a mark to
    // collide with.
    ASSERT_TRUE(a.Checker().Check(a.ctx_));
    const std::string mark = a.CacheBytes();
    c.mount(a);
    // The setup fetched the good feed, which is also a redirect target; without clearing, the
    // count of zero at the end would fail.
    a.server().ClearRequests();

    CatalogChecker checker = a.Checker();
    context::Context ctx = a.ctx_;
    // A no-op by default, so cancel() below can be called whether or not the row has a deadline.
    std::function<void()> cancel = [] {};
    // The timeout starts after mounting, so publishing does not use it up. The stall rows allow 2
    // seconds against a stall of 30.
    if (c.deadline.count() > 0) std::tie(ctx, cancel) = context::WithTimeout(a.ctx_, c.deadline);
    errors::Result<void> got = errors::Ok();
    if (c.op == AttackCase::Op::kCheck) {
      auto checked = checker.Check(ctx);
      if (checked) {
        got = errors::Ok();
      } else {
        got = checked.error();
      }
    } else {
      // Install takes its context from the fixture, so the row's context has to be stored there
      // first.
      a.ctx_ = ctx;
      got = Install(a, checker);
    }
    cancel();

    // ASSERT leaves the whole test, so the first accepted attack also ends the remaining rows;
    // error() below relies on there being a failure.
    ASSERT_FALSE(got) << "the attack was accepted";
    const errors::Error& err = got.error();
    if (c.sentinel) {
      EXPECT_TRUE(errors::Is(err, *c.sentinel)) << err.Message();
    } else {
      // Without a sentinel the failure must belong to neither catalog class, which shows that the
      // catalog was accepted and the package refused.
      EXPECT_FALSE(errors::Is(err, ErrCatalogTampered) || errors::Is(err, ErrCatalogUnreachable)) << err.Message();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message);
    }
    EXPECT_EQ(a.CacheBytes(), mark) << "the attack changed the high-water cache";
    if (!a.redirect_target_.empty()) {
      auto requests = a.server().Requests();
      EXPECT_EQ(std::count(requests.begin(), requests.end(), a.redirect_target_), 0) << "a redirect was followed";
    }
  }
}

}  // namespace
}  // namespace hubupdate
