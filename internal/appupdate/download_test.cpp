/*
 * Runs the downloader against a local release server that offers two signed packages, then checks
 * what it returns and what it leaves under the transactions folder. The suite builds the server,
 * key and packages once, while each test gets its own temporary folder and Downloader, so only
 * server state such as faults has to be reset between tests. Refusals, server faults and
 * cancellation must leave no transaction folder. Sweep tests lay folders by hand or kill a child
 * process, then call Discard or start another download, because those calls also sweep. The last
 * tests cover Discard itself and RequestReplacement's edit of the record.
 */
#include "appupdate/download.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "appupdate/privatefiles.h"
#include "appupdate/resolver.h"
#include "appupdate/updateerrors.h"
#include "platform/testing/tempdir.h"
#include "platform/testing/wholefile.h"
#include "releaseserver/programchannel.h"
#include "releaseserver/programpackage.h"
#include "seam/crypto/encoding.h"

// Handed to posix_spawn so that the child inherits this process's environment. It is declared
// outside the namespaces because it has to name the C library's own variable.
extern char** environ;

namespace appupdate {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// A set makes comparisons independent of directory order. A folder that cannot be opened gives an
// empty set instead of an exception, so a missing folder shows up as a failed comparison.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// The transaction folders, without the sweep's lock file.
std::vector<fs::path> TransactionFolders(const fs::path& transactions) {
  // An absent transactions folder also gives an empty list, so an emptiness check holds whether
  // the folders were removed or never made. A link to a folder counts too, since is_directory
  // follows links.
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(transactions, ec)) {
    if (entry.is_directory()) out.push_back(entry.path());
  }
  return out;
}

releaseserver::ProgramRelease Rel(std::string version, std::string package) {
  releaseserver::ProgramRelease release;
  release.version = std::move(version);
  release.package = std::move(package);
  return release;
}

// The bytes sent chunked, with no declared length.
releaseserver::Fault NoLength(std::string bytes) {
  releaseserver::Fault fault = releaseserver::Fault::NoLength();
  fault.body = std::move(bytes);
  return fault;
}

std::string ReadFile(const fs::path& path) {
  // An unreadable file reads as empty text, which then fails the comparison with the expected
  // bytes.
  return platform::testing::ReadWholeFile(path).value_or("");
}

// One test release server with two real signed MSIs of the program on its
// channel, shared by the tests of this file.
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The shared objects are raw pointers that start null. A failed ASSERT returns from here early
    // and leaves the later ones null, which the deletes in TearDownTestSuite accept.
    scratch_ = new TempDir();
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority) << authority.error().Message();
    authority_ = authority->release();
    auto server = releaseserver::Server::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = server->release();
    auto key = releaseserver::SigningKey::Generate("zevko-catalog-production-v1");
    ASSERT_TRUE(key);
    key_ = new releaseserver::SigningKey(*key);
    auto first = releaseserver::ProgramPackage(*authority_, scratch_->path(), "2.0.0");
    ASSERT_TRUE(first) << first.error().Message();
    auto second = releaseserver::ProgramPackage(*authority_, scratch_->path(), "2.1.0");
    ASSERT_TRUE(second) << second.error().Message();
    // Generation 7 is repeated by Offer and expected back in the transactions, so the three places
    // have to change together.
    auto published = server_->Publish(
        releaseserver::ProgramPublication(*key_, 7, {Rel("2.0.0", *first), Rel("2.1.0", *second)}));
    ASSERT_TRUE(published) << published.error().Message();
    published_ = new releaseserver::Published(*published);
    // The child process started by StartFiller cannot reach server_ in memory, so it gets the
    // certificate as a file. The temporary stream is flushed and closed at the end of this
    // statement.
    std::ofstream(scratch_->path() / "ca.pem") << server_->CACertPEM();
  }
  static void TearDownTestSuite() {
    delete published_;
    delete key_;
    delete server_;
    delete authority_;
    delete scratch_;
  }

  void SetUp() override {
    // The server outlives each test, so a fault set by the previous one would otherwise hit this
    // test's downloads.
    server_->ClearFaults();
    auto downloader = NewDownloader(transactions(), server_->CACertPEM());
    ASSERT_TRUE(downloader) << downloader.error().Message();
    downloader_.emplace(std::move(*downloader));
  }

  fs::path transactions() const { return dir_ / "updates" / "transactions"; }

  // The version must be one that SetUpTestSuite published, "2.0.0" or "2.1.0", because the lookup
  // result is dereferenced directly.
  static const releaseserver::PublishedPackage& Package(const std::string& version) {
    return *published_->Find("quorvantide", version);
  }

  // The offer of a published release, as the resolver fills it.
  static ResolvedRelease Offer(const std::string& version = "2.0.0") {
    const auto& p = Package(version);
    ResolvedRelease r;
    r.Generation = 7;
    r.Version = version;
    r.URL = p.url;
    r.Digest = p.object.sha256;
    r.Signature = p.signature_hex;
    r.Kind = "msi";
    // The size is taken from the published bytes, so an unedited offer agrees with what the server
    // sends. Tests that need a disagreement change one field of their own copy.
    r.Size = static_cast<std::int64_t>(p.release.package.size());
    r.ReleaseNotesURL = "https://releases.example/notes";
    r.Signer = key_->public_key;
    return r;
  }

  // Starts download_filler for offer (mode as its last argument, when
  // given) and gives its pid and its first line.
  std::pair<pid_t, std::string> StartFiller(const ResolvedRelease& offer, const std::string& mode) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, which is how its first line
    // reaches this process. The read end is closed in the child because only the parent reads.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {DOWNLOAD_FILLER,
                                     transactions().string(),
                                     offer.URL,
                                     (scratch_->path() / "ca.pem").string(),
                                     std::to_string(offer.Size),
                                     offer.Digest,
                                     offer.Signature,
                                     seam::crypto::EncodeHex(offer.Signer)};
    if (!mode.empty()) args.push_back(mode);
    // The pointers refer into the strings of args, so args must not grow or change from here until
    // the spawn. The closing null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    EXPECT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Reads one byte at a time up to the newline. The parent's copy of the write end is closed
    // beforehand, so a child that exits without a full line ends the loop at end of file instead
    // of blocking it.
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) said.push_back(c);
    ::close(out[0]);
    // The child is still running at this point. The caller has to end it with Kill, which also
    // reaps it.
    return {child, said};
  }
  // SIGKILL cannot be caught, so none of the child's own clean-up runs. Waiting for it matters:
  // once waitpid returns, the child's descriptors are closed and its download lock has ended with
  // them. WIFSIGNALED rules out a child that had already exited by itself.
  static void Kill(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  // Downloads with a context that is never cancelled and a fixed installed version of 1.4.0. Tests
  // that vary either one call Download directly.
  errors::Result<Transaction> Get(const ResolvedRelease& release, const ProgressFunc& progress = {}) {
    return downloader_->Download(context::Context::Background(), "1.4.0", release, progress);
  }

  static TempDir* scratch_;
  static msifixture::Authority* authority_;
  static releaseserver::Server* server_;
  static releaseserver::SigningKey* key_;
  static releaseserver::Published* published_;
  TempDir dir_;
  // Optional because it can only be built in SetUp, where creation may fail. Declared after dir_,
  // it is destroyed before the temporary folder is.
  std::optional<Downloader> downloader_;
};

TempDir* Download::scratch_ = nullptr;
msifixture::Authority* Download::authority_ = nullptr;
releaseserver::Server* Download::server_ = nullptr;
releaseserver::SigningKey* Download::key_ = nullptr;
releaseserver::Published* Download::published_ = nullptr;

TEST_F(Download, StagesAVerifiedTransaction) {
  std::vector<Progress> reports;
  auto tx = Get(Offer(), [&](const Progress& p) { reports.push_back(p); });
  ASSERT_TRUE(tx) << tx.error().Message();

  auto folders = TransactionFolders(transactions());
  ASSERT_EQ(folders.size(), 1u);
  const std::string id = folders[0].filename().string();
  // Sweeps, Discard and RequestReplacement recognise a transaction by this form of name, 32
  // lower-case hexadecimal digits, so the hand-written identifiers in later tests follow it.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Comparing the whole set also catches a leftover temporary file, which a check for the two
  // names alone would miss.
  EXPECT_EQ(Names(folders[0]), (std::set<std::string>{"artifact.msi", "transaction.json"}));
  EXPECT_EQ(ReadFile(folders[0] / "artifact.msi"), Package("2.0.0").release.package);

  EXPECT_EQ(tx->schemaVersion, 1);
  EXPECT_EQ(tx->id, id);
  EXPECT_EQ(tx->installedVersion, "1.4.0");
  EXPECT_EQ(tx->targetVersion, "2.0.0");
  EXPECT_EQ(tx->generation, 7);
  EXPECT_EQ(tx->artifactDigest, Offer().Digest);
  EXPECT_EQ(tx->artifactSignature, Offer().Signature);
  EXPECT_EQ(tx->artifactKind, "msi");
  EXPECT_EQ(tx->state, "verified");
  // In memory the stage file is a full path, which is why other tests can pass stageFile straight
  // to ReadFile.
  EXPECT_EQ(tx->stageFile, (folders[0] / "artifact.msi").string());
  EXPECT_FALSE(tx->replacementRequested);

  // On disk the stage file is the bare name; nothing optional is written.
  EXPECT_EQ(ReadFile(folders[0] / "transaction.json"),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"transactionID\": \"" + id + "\",\n"
            "  \"installedVersion\": \"1.4.0\",\n"
            "  \"targetVersion\": \"2.0.0\",\n"
            "  \"generation\": 7,\n"
            "  \"artifactDigest\": \"" + Offer().Digest + "\",\n"
            "  \"artifactSignature\": \"" + Offer().Signature + "\",\n"
            "  \"artifactKind\": \"msi\",\n"
            "  \"stageFile\": \"artifact.msi\",\n"
            "  \"state\": \"verified\"\n"
            "}");

  ASSERT_FALSE(reports.empty());
  const std::int64_t size = Offer().Size;
  EXPECT_EQ(reports.back(), (Progress{size, size}));
  // Each report must be strictly greater than the one before, so repeating a count fails as well
  // as going backwards. The last one has to equal the full size on both sides.
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LT(reports[i - 1].Downloaded, reports[i].Downloaded);
}

// What the resolver offers from the channel is what the download stages.
TEST_F(Download, StagesTheReleaseTheResolverOffers) {
  auto client = NewCatalogClient(server_->BaseURL(), "quorvantide-production", releaseserver::Anchors({*key_}),
                                 dir_ / "updates" / "catalog-validator.json",
                                 Platform{"windows", "amd64", "workstation", "10.0.22631"});
  auto http = httpsclient::Client::New(server_->ClientOptions());
  ASSERT_TRUE(http) << http.error().Message();
  // The catalog client needs an HTTP client that accepts the test server's own certificate
  // authority, so it is set before the first Resolve.
  client->SetHTTPClient(std::move(*http));
  auto offer = client->Resolve(context::Context::Background(), "1.4.0");
  ASSERT_TRUE(offer) << offer.error().Message();
  ASSERT_TRUE(offer->second);
  // Both published versions are newer than 1.4.0, so this shows that the higher one is chosen.
  EXPECT_EQ(offer->first.Version, "2.1.0");

  // Here every field comes from the resolver and not from Offer, so a difference in format between
  // resolver and downloader, for example in the digest's prefix, would show up.
  auto tx = Get(offer->first);
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_EQ(tx->targetVersion, "2.1.0");
  EXPECT_EQ(tx->generation, 7);
  EXPECT_EQ(tx->artifactDigest, Package("2.1.0").object.sha256);
  EXPECT_EQ(ReadFile(tx->stageFile), Package("2.1.0").release.package);
}

// Requests the checks refuse leave no folder at all.
TEST_F(Download, RefusesABadRequestBeforeAnyFolderExists) {
  struct Case {
    const char* name;
    // Each edit spoils one value of an otherwise valid request, so the message can only come from
    // the check on that value. The second argument is the installed version.
    std::function<void(ResolvedRelease&, std::string&)> edit;
    const char* message;
  };
  const std::string invalid = "appupdate: invalid download request";
  const std::string unauthenticated = "appupdate: invalid release authentication data";
  const Case cases[] = {
      {"no installed version", [](ResolvedRelease&, std::string& v) { v.clear(); }, invalid.c_str()},
      {"no release version", [](ResolvedRelease& r, std::string&) { r.Version.clear(); }, invalid.c_str()},
      {"size 0", [](ResolvedRelease& r, std::string&) { r.Size = 0; }, invalid.c_str()},
      {"size 2^32 + 1", [](ResolvedRelease& r, std::string&) { r.Size = 4294967297; }, invalid.c_str()},
      {"kind naming a path", [](ResolvedRelease& r, std::string&) { r.Kind = "msi/../../x"; }, invalid.c_str()},
      {"upper-case digest",
       [](ResolvedRelease& r, std::string&) {
         // Skips the seven-character prefix, so only the hexadecimal digits change case and the
         // refusal is about them.
         std::transform(r.Digest.begin() + 7, r.Digest.end(), r.Digest.begin() + 7, ::toupper);
       },
       unauthenticated.c_str()},
      {"digest without its prefix", [](ResolvedRelease& r, std::string&) { r.Digest = r.Digest.substr(7); },
       unauthenticated.c_str()},
      {"127-digit signature", [](ResolvedRelease& r, std::string&) { r.Signature.pop_back(); },
       unauthenticated.c_str()},
      {"31-byte signer", [](ResolvedRelease& r, std::string&) { r.Signer.pop_back(); }, unauthenticated.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedRelease release = Offer();
    std::string installed = "1.4.0";
    c.edit(release, installed);
    auto tx = downloader_->Download(context::Context::Background(), installed, release, {});
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().Message(), c.message);
    // Looks at the parent "updates" folder, not just at the transactions in it. One temporary
    // folder serves all cases, so anything a refused request created would fail the cases after it
    // too.
    EXPECT_FALSE(fs::exists(dir_ / "updates"));
  }
  // The largest size accepted passes the checks (and fails on the size).
  ResolvedRelease largest = Offer();
  // 4294967296 is 2^32, or 4 GiB, and the limit includes it, while 2^32 + 1 is refused above. A
  // different message proves the request got past the checks: the server's declared length does
  // not match this size.
  largest.Size = 4294967296;
  auto tx = Get(largest);
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().Message(), "appupdate: download size disagrees with signed release");
}

// Whatever the server or the package does wrong, the folder is gone.
TEST_F(Download, ServerAndPackageFaultsLeaveNothing) {
  const std::string package = Package("2.0.0").release.package;
  std::string flipped = package;
  // Flipping one bit keeps the length the same, so the size checks pass and only the digest can
  // notice the change.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  // With another key the bytes and digest still match, so the failure has to come from the
  // signature step.
  auto other = releaseserver::SigningKey::Generate("other");
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::optional<releaseserver::Fault> fault;
    std::function<void(ResolvedRelease&)> edit;
    const char* message;
    bool untrusted;
    bool copied;  // whether any byte reached the package file
  };
  // A wrong declared length is refused before any byte is copied. Without a declared length the
  // mismatch only shows while or after copying, hence copied is true there and the message says
  // "downloaded size". Only digest and signature failures count as untrusted.
  const Case cases[] = {
      {"not found", releaseserver::Fault::Status(404), {}, "appupdate: download returned HTTP status 404", false,
       false},
      {"redirect", releaseserver::Fault::Redirect(Package("2.1.0").url), {},
       "appupdate: download returned HTTP status 302", false, false},
      {"declared length too long", releaseserver::Fault::Body(package + "x"), {},
       "appupdate: download size disagrees with signed release", false, false},
      {"declared length too short", releaseserver::Fault::Body(package.substr(1)), {},
       "appupdate: download size disagrees with signed release", false, false},
      {"no declared length, one byte more", NoLength(package + "x"), {},
       "appupdate: downloaded size disagrees with signed release", false, true},
      {"no declared length, one byte less", NoLength(package.substr(1)), {},
       "appupdate: downloaded size disagrees with signed release", false, true},
      {"one bit flipped", releaseserver::Fault::Body(flipped), {},
       "appupdate: downloaded artifact is not trusted: digest verification failed", true, true},
      {"signed by another key", std::nullopt, [&](ResolvedRelease& r) { r.Signer = other->public_key; },
       "appupdate: downloaded artifact is not trusted: signature verification failed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearFaults();
    // The request list is compared as a whole at the end of each case, so requests from the case
    // before have to go first.
    server_->ClearRequests();
    if (c.fault) server_->SetFault(Package("2.0.0").object.key, *c.fault);
    ResolvedRelease release = Offer();
    if (c.edit) c.edit(release);
    // Progress is reported only once bytes have been copied, so the callback running at all tells
    // the two kinds of size failure apart.
    bool copied = false;
    auto tx = Get(release, [&](const Progress&) { copied = true; });
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().Message(), c.message);
    EXPECT_EQ(errors::Is(tx.error(), ErrArtifactUntrusted), c.untrusted);
    EXPECT_EQ(copied, c.copied);
    EXPECT_TRUE(TransactionFolders(transactions()).empty());
    // A redirect's target is never asked for.
    EXPECT_EQ(server_->Requests(), (std::vector<std::string>{Package("2.0.0").object.key}));
  }
}

// A signature over the package bytes, as the product channels sign, is not
// one over the digest.
TEST_F(Download, RefusesASignatureOverThePackageBytes) {
  // Publishes the bytes of 2.0.0 again under another version, signed over the package itself. The
  // content is identical, so its signature can be put into the 2.0.0 offer below while URL, size
  // and digest stay right, and only the signature check can refuse it.
  auto pub = releaseserver::ProgramPublication(*key_, 8, {Rel("3.0.0", Package("2.0.0").release.package)});
  pub.package_signature = releaseserver::PackageSignature::kOverBytes;
  auto published = server_->Publish(pub);
  ASSERT_TRUE(published);
  ResolvedRelease release = Offer();
  release.Signature = published->packages.at(0).signature_hex;
  auto tx = Get(release);
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().Message(), "appupdate: downloaded artifact is not trusted: signature verification failed");
  EXPECT_TRUE(TransactionFolders(transactions()).empty());
}

TEST_F(Download, CancellingDuringTheCopyRemovesTheFolder) {
  server_->SetFault(Package("2.0.0").object.key, releaseserver::Fault::Endless());
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  ResolvedRelease release = Offer();
  // The largest size the request checks accept, so that the copy is still far from complete when
  // the cancel arrives.
  release.Size = std::int64_t{1} << 32;
  bool folderSeen = false;
  // The init-capture copies cancel because it is a structured binding, which C++17 does not allow
  // a lambda to capture directly.
  auto tx = downloader_->Download(ctx, "1.4.0", release, [&, cancel = cancel](const Progress&) {
    // Looking from inside the copy proves that the folder existed, so the empty list at the end
    // means it was removed, not that it was never made.
    folderSeen = TransactionFolders(transactions()).size() == 1;
    cancel();
  });
  ASSERT_FALSE(tx);
  EXPECT_TRUE(errors::Is(tx.error(), context::Canceled)) << tx.error().Message();
  EXPECT_TRUE(folderSeen);
  EXPECT_TRUE(TransactionFolders(transactions()).empty());
}

// Two downloads at once: each its own folder, and the second one's sweep
// leaves the folder the first is still filling.
TEST_F(Download, TwoDownloadsAtOnceShareNothing) {
  // The two promises hold the first download in the middle of its copy: it signals firstFilling
  // and then waits until the second download has finished.
  std::promise<void> firstFilling, secondDone;
  std::shared_future<void> secondDoneFuture = secondDone.get_future().share();
  // The callback runs for every progress report, and setting a promise twice throws, so the
  // handshake happens on the first report only.
  std::once_flag once;
  auto first = std::async(std::launch::async, [&] {
    return Get(Offer("2.0.0"), [&](const Progress&) {
      std::call_once(once, [&] {
        firstFilling.set_value();
        secondDoneFuture.wait();
      });
    });
  });
  firstFilling.get_future().wait();
  auto second = Get(Offer("2.1.0"));
  // This has to come before first.get(), which would otherwise wait for ever. It also comes before
  // the ASSERTs, since an early return would block in the destructor of the async future.
  secondDone.set_value();
  auto firstTx = first.get();
  ASSERT_TRUE(firstTx) << firstTx.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(firstTx->id, second->id);
  EXPECT_EQ(TransactionFolders(transactions()).size(), 2u);
  for (const auto& tx : {*firstTx, *second}) {
    EXPECT_EQ(Names(transactions() / tx.id), (std::set<std::string>{"artifact.msi", "transaction.json"}));
    EXPECT_EQ(ReadFile(tx.stageFile), Package(tx.targetVersion).release.package);
  }
}

// A download killed while it fills its folder leaves no record, so it is
// never taken for a transaction; the next download succeeds and removes
// what the killed one left.
TEST_F(Download, AKilledDownloadLeavesNoRecordAndIsSweptLater) {
  server_->SetFault(Package("2.0.0").object.key, releaseserver::Fault::NoLength());
  const ResolvedRelease offer = Offer();
  // The empty mode adds no extra argument, so the child reports "filling" while its download is
  // under way and is killed in that state.
  auto [child, said] = StartFiller(offer, {});
  ASSERT_EQ(said, "filling\n");
  Kill(child);

  auto left = TransactionFolders(transactions());
  ASSERT_EQ(left.size(), 1u);
  // The package file without a record is the mark of an unfinished download, and what the sweep
  // goes by.
  EXPECT_EQ(Names(left[0]), (std::set<std::string>{"artifact.msi"}));

  auto tx = Get(offer);
  ASSERT_TRUE(tx) << tx.error().Message();
  auto now = TransactionFolders(transactions());
  // One folder that carries the new identifier shows both that the download worked and that the
  // killed one's folder was removed.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].filename().string(), tx->id);
}

// A program killed after its download, before the hand-over marked the
// transaction: no updater will ever take that package, so the next sweep
// removes it; while the program lives it is kept, and a transaction marked
// for replacement is kept for the start-up reconciliation.
TEST_F(Download, AVerifiedTransactionNeverHandedOverIsSweptOnceItsProgramIsGone) {
  auto marked = Get(Offer("2.1.0"));
  ASSERT_TRUE(marked) << marked.error().Message();
  // Marking also ends this process's hold on the lock. Without it, the lease of this download
  // would keep the later sweeps from running and the final check would fail.
  ASSERT_TRUE(downloader_->RequestReplacement(marked->id));

  auto [child, said] = StartFiller(Offer(), "downloaded");
  ASSERT_TRUE(said.starts_with("downloaded ")) << said;
  // "downloaded " is 11 characters long and the identifier that follows it has 32.
  const std::string id = said.substr(11, 32);
  ASSERT_TRUE(fs::exists(transactions() / id / "transaction.json"));
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  // The identifier is well formed but names no folder, so Discard removes nothing itself and
  // succeeds, leaving the sweep as its only effect.
  ASSERT_TRUE(downloader_->Discard(unknown));  // sweeps
  EXPECT_EQ(Names(transactions() / id), (std::set<std::string>{"artifact.msi", "transaction.json"}))
      << "its program still runs and may hand it over";

  Kill(child);
  // A fresh start's downloader: this one still holds nothing of its own.
  auto next = NewDownloader(transactions(), server_->CACertPEM());
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Discard(unknown));
  EXPECT_FALSE(fs::exists(transactions() / id)) << "the killed program's package stayed";
  EXPECT_TRUE(fs::exists(transactions() / marked->id / "artifact.msi")) << "the marked transaction went";
  EXPECT_EQ(TransactionFolders(transactions()).size(), 1u);

  // This process's own download, not handed over yet, is held too.
  auto own = Get(Offer());
  ASSERT_TRUE(own) << own.error().Message();
  // A different Downloader in the same process does the sweeping. The lock belongs to the open
  // file and not to the process, so the lease held by downloader_ stops this sweep just as another
  // program's would.
  ASSERT_TRUE(next->Discard(unknown));
  EXPECT_TRUE(fs::exists(transactions() / own->id / "artifact.msi"));
}

// Told transactions (confirmed, or their failure reported) keep their
// folders as the proof of it, the last three only; one still to be told
// stays whatever its age.
TEST_F(Download, OnlyTheLastToldTransactionsAreKept) {
  ASSERT_TRUE(makePrivateDirectory(transactions()));
  // Writes a transaction folder directly, so state, flags and age can be chosen freely. The
  // identifier is 31 times "a" plus the digit i, which makes a valid 32-digit name.
  auto lay = [&](int i, std::string state, bool reported, bool marked) {
    Transaction t;
    t.replacementRequested = marked;
    t.failureReported = reported;
    t.schemaVersion = 1;
    t.id = std::string(31, 'a') + static_cast<char>('0' + i);
    t.installedVersion = "1.4.0";
    t.targetVersion = "2.0.0";
    t.generation = 7;
    t.artifactKind = "msi";
    t.stageFile = "artifact.msi";
    t.state = std::move(state);
    EXPECT_TRUE(createPrivateDirectory(transactions() / t.id));
    EXPECT_TRUE(writeTransactionRecord(transactions() / t.id, t));
    // Records are dated one minute apart, so i = 1 is 1'700'000'060 and i = 2 is 1'700'000'120.
    // Written in quick succession, they could not be ordered reliably by their real times.
    const time_t at = 1'700'000'000 + i * 60;
    const timespec when[2] = {{at, 0}, {at, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (transactions() / t.id / "transaction.json").c_str(), when, 0), 0);
    return t.id;
  };
  const std::string pending = lay(0, "verified", false, true);
  // Records 1 to 5 are all told, either by "succeeded" or by a reported failure, even where the
  // state still says "verified". Keeping the last three leaves 3, 4 and 5, so 1 and 2 go. Record 0
  // is older than all of them but not told, so it does not count.
  const std::string oldest = lay(1, "succeeded", false, true);
  const std::string older = lay(2, "verified", true, true);
  const std::string kept[] = {lay(3, "failed", true, true), lay(4, "succeeded", false, true),
                              lay(5, "verified", true, true)};
  ASSERT_TRUE(downloader_->Discard("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(fs::exists(transactions() / pending)) << "a transaction still to be told went";
  EXPECT_FALSE(fs::exists(transactions() / oldest));
  EXPECT_FALSE(fs::exists(transactions() / older));
  for (const auto& id : kept) EXPECT_TRUE(fs::exists(transactions() / id)) << id;
}

// A folder with the told mark was told, whatever its record was rewritten
// to since by a process of the user: it counts among the last three, dated
// by its mark, and goes once three were told after it.
TEST_F(Download, AMarkedTransactionCountsAsToldWhateverItsRecordSays) {
  ASSERT_TRUE(makePrivateDirectory(transactions()));
  const auto at = [](int minute) {
    const time_t when = 1'700'000'000 + minute * 60;
    return std::array<timespec, 2>{timespec{when, 0}, timespec{when, 0}};
  };
  // Each record is "verified" and handed over (a rewrite of a told one, or
  // one still to be told), its record written at recordAt; marked ones
  // were told at markAt.
  struct Laid {
    char last;
    std::string state;
    bool reported;
    int recordAt;
    std::optional<int> markAt;
    // Marked folders go by markAt and the others by recordAt, so the five told ones date as 1, 2,
    // 3, 4 and 5, and the last three stay. Going by record times alone, '1' (9), '5' (8) and '4'
    // (4) would stay and '3' would go, so the table tells the two rules apart.
    bool stays;
  } laid[] = {
      {'0', "verified", false, 0, std::nullopt, true},  // still to be told
      {'1', "verified", false, 9, 1, false},            // told first, record rewritten last
      {'2', "verified", false, 2, 2, false},
      {'3', "succeeded", false, 3, 3, true},
      {'4', "verified", true, 4, std::nullopt, true},
      {'5', "verified", false, 8, 5, true},  // told last, record rewritten since
  };
  for (const Laid& l : laid) {
    Transaction t;
    t.replacementRequested = true;
    t.failureReported = l.reported;
    t.schemaVersion = 1;
    t.id = std::string(31, 'b') + l.last;
    t.installedVersion = "1.4.0";
    t.targetVersion = "2.0.0";
    t.generation = 7;
    t.artifactKind = "msi";
    t.stageFile = "artifact.msi";
    t.state = l.state;
    ASSERT_TRUE(createPrivateDirectory(transactions() / t.id));
    ASSERT_TRUE(writeTransactionRecord(transactions() / t.id, t));
    auto record = at(l.recordAt);
    ASSERT_EQ(::utimensat(AT_FDCWD, (transactions() / t.id / "transaction.json").c_str(), record.data(), 0), 0);
    if (l.markAt) {
      // The mark is an empty file whose modification time alone gives the moment of telling, so it
      // is dated separately from the record.
      ASSERT_TRUE(createPrivateFile(transactions() / t.id / ".told"));
      auto mark = at(*l.markAt);
      ASSERT_EQ(::utimensat(AT_FDCWD, (transactions() / t.id / ".told").c_str(), mark.data(), 0), 0);
    }
  }
  ASSERT_TRUE(downloader_->Discard("0123456789abcdef0123456789abcdef"));
  for (const Laid& l : laid) {
    EXPECT_EQ(fs::exists(transactions() / (std::string(31, 'b') + l.last)), l.stays) << l.last;
  }
}

TEST_F(Download, DiscardRemovesOneTransaction) {
  auto tx = Get(Offer());
  ASSERT_TRUE(tx) << tx.error().Message();
  auto bad = downloader_->Discard("ABC");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "appupdate: invalid discarded transaction identity");
  // Discarding a well-formed identifier without a folder is a success, so a repeated discard does
  // no harm. The verified transaction stays because its own lease still holds off the sweep.
  EXPECT_TRUE(downloader_->Discard("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(TransactionFolders(transactions()).size(), 1u);
  ASSERT_TRUE(downloader_->Discard(tx->id));
  EXPECT_TRUE(TransactionFolders(transactions()).empty());
}

// A link in place of a transaction folder is refused, and what it points
// to stays.
TEST_F(Download, DiscardDoesNotFollowALink) {
  auto tx = Get(Offer());
  ASSERT_TRUE(tx) << tx.error().Message();
  // The link's name is a valid identifier, so the refusal comes from it being a link and not from
  // the check on the name.
  const std::string link = "fedcba9876543210fedcba9876543210";
  fs::create_directory_symlink(transactions() / tx->id, transactions() / link);
  EXPECT_FALSE(downloader_->Discard(link));
  EXPECT_EQ(Names(transactions() / tx->id), (std::set<std::string>{"artifact.msi", "transaction.json"}));
}

TEST_F(Download, RequestReplacementMarksOnlyAVerifiedRecordOfItsFolder) {
  auto tx = Get(Offer());
  ASSERT_TRUE(tx) << tx.error().Message();
  const fs::path record = transactions() / tx->id / "transaction.json";
  const std::string verified = ReadFile(record);

  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;  // of the record's bytes
  };
  // Replaces the first occurrence only, and the text must contain it, since std::string::replace
  // throws when find returned npos.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const Case refused[] = {
      {"failed", [&](std::string t) { return replace(t, "\"verified\"", "\"failed\""); }},
      {"another identifier", [&](std::string t) { return replace(t, tx->id, "0123456789abcdef0123456789abcdef"); }},
      {"malformed", [&](std::string t) { return t.substr(0, t.size() / 2); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.edit(verified);
    // The record is created anew with mode 0600, readable and writable by its owner only, so the
    // refusal is due to its contents and not to its permissions.
    ASSERT_TRUE(fs::remove(record));
    int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    auto got = downloader_->RequestReplacement(tx->id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrUnsafeUpdateState);
    // A refused record must keep its bytes, so the check has to come before anything is written.
    EXPECT_EQ(ReadFile(record), bytes);
  }

  auto invalid = downloader_->RequestReplacement("ABC");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), ErrUnsafeUpdateState);
  auto missing = downloader_->RequestReplacement("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(missing);
  // A missing folder wraps the error with the cause, so it is matched with Is, whereas the bare
  // error for an invalid identifier compares equal.
  EXPECT_TRUE(errors::Is(missing.error(), ErrUnsafeUpdateState));
  EXPECT_TRUE(missing.error().Message().starts_with(
      "appupdate: local update state is unsafe or unavailable: replacement directory: "))
      << missing.error().Message();

  ASSERT_TRUE(fs::remove(record));
  std::ofstream(record) << verified;
  // The stream creates the file with the process's default mode, so the permissions are narrowed
  // to the owner before the record is used again.
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(downloader_->RequestReplacement(tx->id));
  const std::string marked = ReadFile(record);
  EXPECT_TRUE(marked.starts_with("{\n  \"replacementRequested\": true,\n  \"schemaVersion\": 1,")) << marked;
  // Taking the one added line out gives back the exact verified bytes, which proves that marking
  // changes nothing else.
  EXPECT_EQ(replace(marked, "\n  \"replacementRequested\": true,", ""), verified);
}

}  // namespace
}  // namespace appupdate
