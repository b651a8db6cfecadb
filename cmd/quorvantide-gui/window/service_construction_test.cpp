/*
 * Builds the application's whole service graph inside a private temporary folder and checks what
 * the page would get from it: bound methods, replies, served images, log lines and degraded
 * services. The fixture first clears the environment variables it knows, points the known folders
 * below its own root and captures the log, so a test sets its variables or takes folders away
 * before it calls constructServices. After that, calls go through a bindings dispatcher built over
 * the returned registry, through the asset server, or straight to the service objects. The
 * environment, the folder table and the log sink are process-wide, and TearDown puts them back.
 * The plain tests near the end build single pieces with stubs and need no fixture.
 */
#include "service_construction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bindings/dispatcher.h"
#include "bindings/identifier.h"
#include "app_construction.h"
#include "appuninstall/errors.h"
#include "browser_opener.h"
#include "buildinfo/buildinfo.h"
#include "cataloghost/cataloghost.h"
#include "hubupdate/hubupdate.h"
#include "journey/paths.h"
#include "logging/logging.h"
#include "nodehealth/receipt.h"
#include "productcatalog/preview.h"
#include "platform/knownfolders.h"
#include "webshell/shell.h"
#include "logging/testing/sink_seam.h"

namespace quorvantide {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// PREVIEW_CATALOG_DIR has to be defined by the build. Tests also read the assets folder beside
// this file, so the two must stay together.
const fs::path kPreviewCatalog = fs::path(PREVIEW_CATALOG_DIR) / "catalog.json";

// Sets variables for one test and puts back what was there; captures the
// log lines and can make every known folder unavailable.
class ConstructionTest : public ::testing::Test {
 protected:
  // The root has to exist and the environment has to be clear before the folder table and the sink
  // are installed, since FoldersWithout copies root_ and a service built later reads both.
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in separate
    // processes out of each other's folder.
    root_ = fs::temp_directory_path() / ("qv-construction-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can be reused, so a folder left by a run that ended early is removed before the
    // new one is made.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // A variable that a test sets has to be in this list: TearDown restores the names saved here
    // and nothing else, so another name would leak into the tests that follow.
    for (const char* name :
         {"QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH", "QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH",
          "QUORVANTIDE_PRODUCT_CATALOG_PATH", "QUORVANTIDE_INSTALL_RECEIPT_PATH", "QUORVANTIDE_JOURNEY_STATE_PATH",
          "QUORVANTIDE_CATALOG_CHECK_PATH", "CATALOG_BASE_URL", "CATALOG_CHANNEL", "CONTROL_READ_SOCKET_PATH"}) {
      const char* value = std::getenv(name);
      // A variable that was not set is kept as nullopt, apart from one set to an empty string,
      // because TearDown must unset the first and set the second back to empty.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    // Anything that falls back to the user's folders lands here instead
    // (the host's table ignores XDG variables when running as root).
    FoldersWithout({});
    // The sink holds a pointer to this fixture and appends to lines_, so it has to be taken out
    // again before the fixture is destroyed.
    previous_sink_ = logging::testing::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Every known folder under the test's root but the ones named.
  void FoldersWithout(std::set<platform::KnownFolder> missing) {
    // The root and the set are captured by value, because the table is still asked long after this
    // call has returned. A second call replaces the whole table and does not add to the missing
    // folders, so a caller must name all of them each time.
    platform::SetKnownFolders([root = root_, missing](platform::KnownFolder folder) -> errors::Result<fs::path> {
      if (missing.contains(folder)) return platform::ErrFolderUnavailable;
      switch (folder) {
        // This folder and kAccountConfig share one directory. Removing just one of the two from
        // the table still leaves "config" reachable through the other, so tests that want no user
        // configuration at all name both.
        case platform::KnownFolder::kRoamingAppData: return root / "config";
        case platform::KnownFolder::kAccountConfig: return root / "config";
        case platform::KnownFolder::kLocalAppData: return root / "data";
        case platform::KnownFolder::kProgramFiles: return root / "opt";
        case platform::KnownFolder::kProgramData: return root / "var-lib";
        case platform::KnownFolder::kSystem: return root / "system";
        case platform::KnownFolder::kCommonPrograms: return root / "applications";
        // A folder without a mapping fails just like one named as missing, so nothing can slip
        // through to the real machine's folders.
        default: return platform::ErrFolderUnavailable;
      }
    });
  }
  // The sink goes first because it writes into this fixture. The root is deleted last, when the
  // variables and the folder table no longer point into it.
  void TearDown() override {
    logging::testing::SetSink(previous_sink_);
    // The table put back is the Linux one, not a saved copy of whatever was installed before
    // SetUp.
    platform::SetKnownFolders(platform::LinuxKnownFolders());
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(root_);
  }
  // The final 1 makes setenv replace an existing value, so a test can change a variable that it
  // has set before. Being static, it can be called from lambdas that capture nothing.
  static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void NoKnownFolders() {
    platform::SetKnownFolders([](platform::KnownFolder) -> errors::Result<fs::path> {
      return platform::ErrFolderUnavailable;
    });
  }

  // Sends one call to the catalog service the way the page does, as an id and an argument list,
  // and returns the "result" value. The default is an empty argument array, not null. A reply
  // other than 200 fails the test here, so calls meant to be refused have to use a dispatcher
  // directly.
  static json Call(const Services& s, std::string_view method, json args = json::array()) {
    // The aliasing constructor with an empty owner gives a shared_ptr that points at the registry
    // but owns nothing. The registry stays part of the services, which therefore have to outlive
    // the dispatcher. Other tests below build theirs in the same way.
    bindings::Dispatcher dispatcher(std::shared_ptr<const bindings::Registry>(std::shared_ptr<const void>(), &s.registry),
                                    context::Context::Background());
    auto id = bindings::MethodID(buildinfo::ModulePath, "productcatalog", "Service", method);
    bindings::Reply reply = dispatcher.Call(json{{"id", id}, {"args", args}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body)["result"];
  }
  // Goes straight to the asset handler without a window or a socket, so the status and body are
  // those the handler produced.
  static webshell::Response Serve(const Services& s, std::string method, std::string path) {
    webshell::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    return s.assets->Serve(request);
  }

  // With no known folder every step that needs one logs, in the order the
  // steps are built: node health, change lock, onboarding, Zevko update,
  // self-update, catalog, removal, the apps' verb runners, guidance (its
  // own receipt and state paths; its node health logs nothing of its own).
  void ExpectLinesInConstructionOrder(const std::string& catalog_line) {
    // The order is part of the check: a step moved within the construction shows up here as a
    // mismatch. Only the catalog's own line varies, between the published and the preview catalog,
    // so the caller passes it in.
    const std::vector<std::string> prefixes = {
        "node-health receipt path unavailable: ",
        "Zevko mutation lock path unavailable: ",
        "onboarding paths unavailable: ",
        "install receipt path unavailable: ",
        "catalog-check cache path unavailable; update checks will fail closed: ",
        "application update paths unavailable: appupdate: resolve user configuration directory: ",
        "elevated update state path unavailable: appupdate: ProgramData path is unavailable",
        catalog_line,
        "native Zevko uninstall unavailable: ",
        "corvinel runner unavailable: ",
        "saxel runner unavailable: ",
        "guidance receipt path unavailable: ",
        "guidance state path unavailable: ",
    };
    // Stops on a different count, because the loop indexes lines_ by the length of prefixes. It
    // also means that an extra line fails the test even if the expected ones are all there.
    ASSERT_EQ(lines_.size(), prefixes.size());
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      // Compares only the start of a line, as the error text behind most prefixes is left to the
      // place that made it.
      EXPECT_TRUE(lines_[i].starts_with("quorvantide: " + prefixes[i])) << i << ": " << lines_[i];
    }
  }

  fs::path root_;
  std::vector<std::string> lines_;

 private:
  // Maps a variable's name to its value before the test, with nullopt for one that was not set.
  std::map<std::string, std::optional<std::string>> saved_;
  logging::Sink previous_sink_;
};

// Follows one catalog from the file through the store to the page: loaded, refreshed, read back as
// state, served as an image and consulted by the hub's permission check.
TEST_F(ConstructionTest, PreviewCatalogEndToEnd) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH", kPreviewCatalog.string());
  Set("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH", (root_ / "preview-store").string());
  auto s = constructServices();
  // The streamed message is evaluated only when the check fails, and then lines_ has at least one
  // entry, so front() is not called on an empty vector.
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  // An assertion rather than an expectation, since the next line dereferences the store.
  ASSERT_TRUE(s->catalog->store());
  EXPECT_EQ(s->catalog->store()->dir(), root_ / "preview-store");
  EXPECT_TRUE(s->catalog->preview());

  // Load on an empty store answers "loading" with no products yet; it takes RefreshNow to read the
  // catalog file and reach "ready".
  json loaded = Call(*s, "Load");
  EXPECT_EQ(loaded["state"], "loading");
  EXPECT_EQ(loaded["preview"], true);
  json refreshed = Call(*s, "RefreshNow");
  EXPECT_EQ(refreshed["state"], "ready");
  EXPECT_EQ(refreshed["catalog"]["products"].size(), 3u);
  EXPECT_EQ(refreshed["refreshBlocked"], false);
  // The state is compared as a whole with the refresh's reply, so a refresh must return the
  // snapshot it stored and reading the state must not alter it.
  EXPECT_EQ(Call(*s, "State"), refreshed);
  EXPECT_EQ(Call(*s, "Refresh")["state"], "ready") << "the call's context is not a page argument";

  // The image route serves the accepted catalog's images from the store.
  std::string digest = refreshed["catalog"]["products"][0]["assets"][0]["sha256"];
  // The route takes the bare digest while the catalog writes it with its algorithm. "sha256:" has
  // 7 characters, so substr(7) leaves just the hexadecimal part.
  webshell::Response image = Serve(*s, "GET", "/catalog-assets/" + digest.substr(7));
  EXPECT_EQ(image.status, 200);
  // The size declared in the catalog is compared with the body, which catches a truncated image or
  // an error page served with status 200.
  EXPECT_EQ(image.body.size(), refreshed["catalog"]["products"][0]["assets"][0]["bytes"].get<std::size_t>());
  EXPECT_EQ(Serve(*s, "GET", "/").status, 200);

  // The hub's gateways read the same catalog.
  EXPECT_TRUE(s->catalogManaged->Allows("zevko", "install", "zevko"));
  EXPECT_FALSE(s->catalogManaged->Allows("zevko", "uninstall", "zevko"));
}

// A variable holding two spaces counts as set, so the preview is chosen and its default store
// folder is used. No catalog can be read from such a path, so the refresh ends as "unavailable"
// with a retry offered and does not fall back to the published catalog.
TEST_F(ConstructionTest, BlankPreviewPathStillSelectsThePreview) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH", "  ");
  auto s = constructServices();
  EXPECT_TRUE(s->catalog->preview());
  // "data" is where the fixture puts the local application data folder, which shows that the
  // default state path is built from that folder when no state path is set.
  EXPECT_EQ(s->catalog->store()->dir(), root_ / "data" / "Quorvantide" / "product-catalog-preview");
  json after = Call(*s, "RefreshNow");
  EXPECT_EQ(after["state"], "unavailable");
  EXPECT_EQ(after["retry"], true);
  EXPECT_EQ(after["reason"], "The catalog service is unavailable. Try again.");
}

TEST_F(ConstructionTest, PublishedCatalogStoreAndClient) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PATH", (root_ / "store").string());
  auto s = constructServices();
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  ASSERT_TRUE(s->catalog->store());
  EXPECT_EQ(s->catalog->store()->dir(), root_ / "store");
  EXPECT_FALSE(s->catalog->preview());
  // No check here: it would ask the maker's catalog host.
  EXPECT_EQ(Call(*s, "Load")["state"], "loading");
  // Load must leave the disk as it was: no state file appears until a catalog has been accepted.
  EXPECT_FALSE(fs::exists(root_ / "store" / "state.json"));
}

// A test machine's catalog host in place of the published one: its signed
// catalog is checked and shown with its images, not as a preview.
TEST_F(ConstructionTest, ATestMachinesCatalogHostInPlaceOfThePublishedOne) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PATH", (root_ / "store").string());
  auto host = cataloghost::Host::Start();
  ASSERT_TRUE(host) << host.error().Message();
  std::ifstream in(kPreviewCatalog, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. The empty braces
  // make a default iterator, which is the end-of-stream mark.
  const std::string catalog((std::istreambuf_iterator<char>(in)), {});
  std::map<std::string, std::string> images;
  // The files are named by their bare digest, and the host wants the catalog's form, so "sha256:"
  // goes in front of each name to form the key.
  for (const auto& entry : fs::directory_iterator(kPreviewCatalog.parent_path() / "assets")) {
    std::ifstream image(entry.path(), std::ios::binary);
    images["sha256:" + entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(image), {});
  }
  (*host)->Publish(catalog, 1, images);
  // The host's address, its signing keys and its certificate go in together: the client has to
  // reach the host, accept its TLS certificate and verify the signature on what it serves.
  ConstructionOptions options;
  options.productCatalogHost = ConstructionOptions::ProductCatalogHost{
      .baseURL = (*host)->BaseURL(), .keys = (*host)->TrustedKeys(), .extraCAPEM = (*host)->CACertificate()};
  auto s = constructServices(options);
  // A replaced host still counts as the published catalog. The check precedes the refresh, so this
  // comes from the construction and not from what was downloaded.
  EXPECT_FALSE(s->catalog->preview());
  json refreshed = Call(*s, "RefreshNow");
  EXPECT_EQ(refreshed["state"], "ready") << refreshed.dump();
  EXPECT_EQ(refreshed["preview"], false);
  ASSERT_EQ(refreshed["catalog"]["products"].size(), 3u);
  // One refresh asks for the channel file exactly once. Construction must not have asked for it,
  // nor may the refresh have repeated the request.
  EXPECT_EQ((*host)->Count("channels/production.json"), 1);
  std::string digest = refreshed["catalog"]["products"][0]["assets"][0]["sha256"];
  EXPECT_EQ(Serve(*s, "GET", "/catalog-assets/" + digest.substr(7)).status, 200);
}

// Without a store the file server answers every path: it refuses a POST
// with 405 where the image route would answer 404.
TEST_F(ConstructionTest, StoreFolderUnavailable) {
  // Comes before both constructions and stays in force for both, so between the two blocks nothing
  // but the preview variable changes.
  NoKnownFolders();
  // 64 characters of "a" have the length and the alphabet of a SHA-256 digest in hexadecimal, so
  // the path has the right shape for the image route and names no stored image.
  const std::string image_path = "/catalog-assets/" + std::string(64, 'a');
  {
    SCOPED_TRACE("published catalog");
    auto s = constructServices();
    ExpectLinesInConstructionOrder("product catalog state path unavailable: ");
    EXPECT_FALSE(s->catalog->store());
    EXPECT_EQ(Serve(*s, "POST", image_path).status, 405);
    EXPECT_EQ(Call(*s, "Load")["state"], "loading");
    EXPECT_EQ(Call(*s, "RefreshNow")["reason"], "The catalog service is unavailable. Try again.");
  }
  // ExpectLinesInConstructionOrder compares the total number of lines, so those of the first
  // construction have to be dropped before the second.
  lines_.clear();
  {
    SCOPED_TRACE("preview catalog");
    Set("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH", kPreviewCatalog.string());
    auto s = constructServices();
    ExpectLinesInConstructionOrder("preview catalog state path unavailable: ");
    EXPECT_FALSE(s->catalog->store());
    EXPECT_TRUE(s->catalog->preview());
    EXPECT_EQ(Serve(*s, "POST", image_path).status, 405);
    // The preview flag is still reported without a store, so the page can tell which kind of
    // catalog it is missing.
    EXPECT_EQ(Call(*s, "State")["preview"], true);
  }
}

// The counterpart of the test above, with the same path and method: once a store exists, the image
// route is in place and gives its own refusal, 404 where the file server gave 405.
TEST_F(ConstructionTest, WithAStoreTheImageRouteAnswersItsPaths) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PATH", (root_ / "store").string());
  auto s = constructServices();
  const std::string image_path = "/catalog-assets/" + std::string(64, 'a');
  EXPECT_EQ(Serve(*s, "POST", image_path).status, 404);
  EXPECT_EQ(Serve(*s, "GET", image_path).body, "404 page not found\n");
  // Without the slash and a digest the path does not belong to the image route, so the file server
  // looks for a page of that name and finds none.
  EXPECT_EQ(Serve(*s, "GET", "/catalog-assets").status, 404) << "no such page file";
}

// Pins the complete list of methods open to the page, in registration order. A method added,
// removed, renamed or moved fails here and needs this list changed along with it.
TEST_F(ConstructionTest, BindingOrder) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PATH", (root_ / "store").string());
  auto s = constructServices();
  std::vector<std::string> texts;
  for (const auto& m : s->registry.Methods()) texts.push_back(m.text);
  const std::string base = std::string(buildinfo::ModulePath) + "/internal/";
  // By service the list holds 11 + 6 + 5 + 6 + 3 + 2 + 5 + 4 + 6 + 1 = 49 entries, the total that
  // the test of degraded services also expects.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       base + "producthub.Service.State", base + "producthub.Service.Refresh",
                       base + "producthub.Service.StartInstall", base + "producthub.Service.RetryInstall",
                       base + "producthub.Service.CancelInstall", base + "producthub.Service.Open",
                       base + "producthub.Service.CheckForUpdates", base + "producthub.Service.InstallUpdate",
                       base + "producthub.Service.StartUninstall", base + "producthub.Service.OpenDestination",
                       base + "producthub.Service.OpenCatalogDestination", base + "producthub.AppHub.Refresh",
                       base + "producthub.AppHub.InstallApp", base + "producthub.AppHub.OpenApp",
                       base + "producthub.AppHub.CheckForUpdates", base + "producthub.AppHub.UpdateApp",
                       base + "producthub.AppHub.UninstallApp", base + "productcatalog.Service.Load",
                       base + "productcatalog.Service.LaunchCheck", base + "productcatalog.Service.State",
                       base + "productcatalog.Service.RefreshNow", base + "productcatalog.Service.Refresh",
                       base + "journey.Bridge.State", base + "journey.Bridge.Refresh",
                       base + "journey.Bridge.StartInstallation", base + "journey.Bridge.RetryInstallation",
                       base + "journey.Bridge.Reset", base + "journey.Bridge.Open",
                       base + "nodehealth.Service.State", base + "nodehealth.Service.Refresh",
                       base + "nodehealth.Service.RefreshContext", base + "nodeactivity.Service.State",
                       base + "nodeactivity.Service.Refresh", base + "guidance.Service.State",
                       base + "guidance.Service.Refresh", base + "guidance.Service.Dismiss",
                       base + "guidance.Service.Recall", base + "guidance.Service.RecordEditorOpened",
                       base + "hubupdate.Service.State",
                       base + "hubupdate.Service.CheckNow", base + "hubupdate.Service.CheckLatestRelease",
                       base + "hubupdate.Service.Apply", base + "appupdate.Service.State",
                       base + "appupdate.Service.StartStartupCheck", base + "appupdate.Service.CheckNow",
                       base + "appupdate.Service.Retry", base + "appupdate.Service.InstallNow",
                       base + "appupdate.Service.CancelDownload", base + "shell.Info.About"}));
  // Each identifier's text names the package that holds the method.
  for (const auto& text : texts) {
    // The search for the dot starts behind the base, because the module path may contain dots
    // itself. What follows the base in the first entry is "producthub.Service.State", so the
    // result is "producthub".
    std::string package = text.substr(base.size(), text.find('.', base.size()) - base.size());
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(QV_SOURCE_DIR) / "internal" / package))
        << text;
  }
  // The onboarding bridge answers its state at once, with every key.
  for (const auto& m : s->registry.Methods()) {
    // The comparison above has already shown that this method is registered, so the loop cannot
    // pass by without finding it.
    if (m.text != base + "journey.Bridge.State") continue;
    auto state = m.invoke(context::Context::Background(), json::array());
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(state->size(), 11u);
    EXPECT_EQ((*state)["stage"], "");
    EXPECT_EQ((*state)["busy"], false);
  }
  // The services bound for no page call answer their stored state, in their
  // records' own key order (a sorted record would not begin with "state"),
  // without reaching the node or a server.
  const std::map<std::string, std::string> first_key = {
      {base + "nodehealth.Service.State", "state"},
      {base + "nodeactivity.Service.State", "state"},
      {base + "guidance.Service.State", "steps"},
      {base + "hubupdate.Service.State", "state"},
      {base + "appupdate.Service.State", "state"},
  };
  // Invokes the registered functions directly and not through a dispatcher, so the returned value
  // can be examined with its key order before it becomes text.
  for (const auto& m : s->registry.Methods()) {
    auto wanted = first_key.find(m.text);
    if (wanted == first_key.end()) continue;
    auto state = m.invoke(context::Context::Background(), json::array());
    ASSERT_TRUE(state) << m.text << ": " << state.error().Message();
    // The first key is enough to tell the two orders apart, as a key such as "busy" or "checkedAt"
    // would come before "state" in a sorted record.
    EXPECT_EQ(state->begin().key(), wanted->second) << m.text << ": " << state->dump();
  }
}

// The self-update is bound for the page: its state answers at once with
// every key, before any check, without reaching a server.
TEST_F(ConstructionTest, SelfUpdateAnswersThePage) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PATH", (root_ / "store").string());
  auto s = constructServices();
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  // The fixture's Call is tied to the catalog service, so this test makes a dispatcher of its own
  // with the identifier of the self-update.
  bindings::Dispatcher dispatcher(std::shared_ptr<const bindings::Registry>(std::shared_ptr<const void>(), &s->registry),
                                  context::Context::Background());
  auto id = bindings::MethodID(buildinfo::ModulePath, "appupdate", "Service", "State");
  bindings::Reply reply = dispatcher.Call(json{{"id", id}, {"args", json::array()}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  json state = json::parse(reply.body)["result"];
  // The count guards the record's shape: a page that relies on a key must find it even before the
  // first check, with an empty or false value.
  EXPECT_EQ(state.size(), 12u);
  EXPECT_EQ(state["state"], "idle");
  EXPECT_EQ(state["visible"], false);
  EXPECT_EQ(state["checkedAt"], "");
}

// A test machine names the executable the self-update takes as started:
// the probe judges that file, not the test program (a copy elsewhere is
// refused for its location, the official path with no installed product
// for its identity).
TEST_F(ConstructionTest, SelfUpdateJudgesTheExecutableATestMachineNames) {
  struct Case {
    fs::path executable;
    const char* reason;
  } cases[] = {
      {root_ / "elsewhere/Quorvantide.exe", "Updates are unavailable for this copy of Quorvantide."},
      {root_ / "opt/Ostrevale/Quorvantide/Quorvantide.exe",
       "Updates are unavailable because this installation could not be verified."},
  };
  // Only the executable differs between the two cases, so the two reasons can come from nothing
  // else. "opt" is the fixture's Program Files folder, which makes the second path the official
  // one although no file is there.
  for (const Case& c : cases) {
    // Builds the update service alone, with a default lock coordinator and an empty key set, so no
    // other service takes part in the verdict.
    auto service = newQuorvantideUpdateService(
        zevkomutation::Coordinator(),
        ConstructionOptions::SelfUpdateReleases{.baseURL = "https://127.0.0.1:9", .keys = {}, .extraCAPEM = "",
                                                .startedExecutable = c.executable.string()});
    appupdate::Snapshot checked = service->CheckNow();
    EXPECT_EQ(checked.State, "unavailable") << c.executable;
    EXPECT_EQ(checked.Reason, c.reason) << c.executable;
  }
}

// The page's calls of the hub through the dispatcher, against the real
// catalog store, gate, change lock and onboarding bridge; no Zevko runs and
// no catalog has been accepted, so nothing may start.
TEST_F(ConstructionTest, HubAnswersEveryPageCallWithACompleteSnapshot) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PATH", (root_ / "store").string());
  auto s = constructServices();
  bindings::Dispatcher dispatcher(std::shared_ptr<const bindings::Registry>(std::shared_ptr<const void>(), &s->registry),
                                  context::Context::Background());
  // Returns the raw reply, unlike the fixture's Call, because the test needs to see refused
  // statuses and the exact text of the body.
  auto call = [&](std::string_view method, json args = json::array()) {
    auto id = bindings::MethodID(buildinfo::ModulePath, "producthub", "Service", method);
    return dispatcher.Call(json{{"id", id}, {"args", std::move(args)}}.dump());
  };
  bindings::Reply state = call("State");
  ASSERT_EQ(state.status, 200) << state.body;
  // The records' own order, not nlohmann's sorted one.
  EXPECT_TRUE(state.body.starts_with(R"({"result":{"platform":"windows","zevko":{"productId":"zevko","state":)"))
      << state.body;
  // This first snapshot is the baseline for the calls that follow. Parsing sorts the keys, which
  // is why their order is checked on the text beforehand.
  const json before = json::parse(state.body)["result"];
  EXPECT_EQ(before["zevko"].size(), 23u);
  EXPECT_EQ(before["zevko"]["actions"].size(), 9u);

  // The catalog has accepted nothing, so it allows no managed install; the
  // other changes are not offered by a row that knows nothing of Zevko
  // (which offers only Refresh and Uninstall; neither is called here, as
  // both would reach out).
  for (const char* method : {"StartInstall", "RetryInstall", "CancelInstall", "InstallUpdate", "CheckForUpdates"}) {
    SCOPED_TRACE(method);
    bindings::Reply reply = call(method);
    ASSERT_EQ(reply.status, 200) << reply.body;
    json after = json::parse(reply.body)["result"];
    // The time of the check may move from call to call, so it is copied over from the baseline.
    // Every other field has to be the same, which proves that the call changed nothing.
    after["zevko"]["checkedAt"] = before["zevko"]["checkedAt"];
    EXPECT_EQ(after, before);
  }
  // A refused call must also leave nothing behind: no onboarding run, no busy mark on the hub, and
  // a gate that still admits its current generation.
  EXPECT_FALSE(s->onboarding->Running());
  EXPECT_FALSE(s->hub->zevkoBusy());
  EXPECT_TRUE(s->catalogGate->Allows(s->catalogGate->Generation()));

  // Unknown destinations and arguments of the wrong kind.
  EXPECT_EQ(call("OpenDestination", {"saxel-product"}).body, R"({"result":false})");
  EXPECT_EQ(call("OpenDestination", {"no-such-page"}).body, R"({"result":false})");
  EXPECT_EQ(json::parse(call("OpenCatalogDestination", {"no-such-product", "learn"}).body)["result"]["opened"], false);
  struct Wrong {
    const char* method;
    json args;
  };
  // Covers a wrong type, a missing argument, an object, a null in second place and an argument too
  // many for a method that takes none.
  const Wrong wrong[] = {
      {"OpenDestination", {42}},
      {"OpenDestination", json::array()},
      {"OpenDestination", {json::object()}},
      {"OpenCatalogDestination", {"zevko", nullptr}},
      {"State", {"extra"}},
  };
  for (const Wrong& w : wrong) {
    SCOPED_TRACE(w.args.dump());
    EXPECT_EQ(call(w.method, w.args).status, 400);
  }
  // Refused calls must not put the dispatcher out of action for the next valid one.
  EXPECT_EQ(call("State").status, 200);
}

// The page's app calls through the dispatcher reach the app hub: an id it
// cannot serve is the unavailable row, an argument of the wrong kind the
// dispatcher's refusal, and no catalog has been accepted, so no action is
// permitted and nothing is installed, started or checked.
TEST_F(ConstructionTest, AppHubAnswersThePagesAppCalls) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PATH", (root_ / "store").string());
  Set("QUORVANTIDE_CATALOG_CHECK_PATH", (root_ / "catalog-check.json").string());
  auto s = constructServices();
  bindings::Dispatcher dispatcher(std::shared_ptr<const bindings::Registry>(std::shared_ptr<const void>(), &s->registry),
                                  context::Context::Background());
  auto call = [&](std::string_view method, json args) {
    auto id = bindings::MethodID(buildinfo::ModulePath, "producthub", "AppHub", method);
    return dispatcher.Call(json{{"id", id}, {"args", std::move(args)}}.dump());
  };
  // Both sides are compared as parsed values, so the order of the keys does not matter here, but a
  // missing or additional key does. The empty productId shows that an id that is not served is not
  // echoed back.
  const json unavailable = json::parse(R"({"productId":"","displayName":"","offered":false,"state":"unknown",
      "truth":"unknown","installation":"unknown","update":"unknown","operation":"idle","installedVersion":"",
      "availableVersion":"","latestCheck":"unknown","busy":false,"busyHolder":"","failureKind":"unavailable",
      "retrySafe":false,"actions":{"install":false,"repair":false,"open":false,"update":false,
      "checkForUpdates":false,"uninstall":false,"retry":false,"cancel":false,"refresh":false},"extras":{},
      "message":"This app is not available in this version of Quorvantide.","checkedAt":""})");
  const char* methods[] = {"Refresh", "InstallApp", "OpenApp", "CheckForUpdates", "UpdateApp", "UninstallApp"};
  // Ids have to match exactly: no folding of case, no trimming of a newline, no path handling. The
  // explicit length 6 keeps the zero byte inside the string; without it the id would end after
  // "sax".
  const std::string ids[] = {"",      "zevko", "SAXEL", std::string("sax\0el", 6), std::string(100000, 'x'),
                             "saxel\n", "corvinel/../saxel"};
  for (const char* method : methods) {
    // UninstallApp is the one method here that takes a second argument, a flag, so its argument
    // lists need two entries where the others need one.
    const bool purge = std::string_view(method) == "UninstallApp";
    for (const std::string& id : ids) {
      // Cuts the id to 16 characters, as one of them is 100000 long and would flood the output of
      // a failure.
      SCOPED_TRACE(std::string(method) + " " + id.substr(0, 16));
      json args = purge ? json{id, true} : json{id};
      bindings::Reply reply = call(method, args);
      ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
      EXPECT_EQ(json::parse(reply.body)["result"], unavailable);
    }
    struct Wrong {
      const char* name;
      json args;
    };
    // For UninstallApp the flag stays valid in the rows with a wrong first argument, so the
    // refusal can be put down to the id alone. "one too many" means three entries there and two
    // for the other methods.
    const Wrong wrong[] = {
        {"a number", purge ? json{42, true} : json{42}},
        {"null", purge ? json{nullptr, false} : json{nullptr}},
        {"an object", purge ? json{json::object(), false} : json{json::object()}},
        {"a list", purge ? json{json::array({"saxel"}), false} : json{json::array({"saxel"})}},
        {"a flag", purge ? json{true, true} : json{true}},
        {"nothing", json::array()},
        {"one too many", purge ? json{"saxel", true, true} : json{"saxel", "saxel"}},
    };
    for (const Wrong& w : wrong) {
      SCOPED_TRACE(std::string(method) + " with " + w.name);
      EXPECT_EQ(call(method, w.args).status, 400);
    }
  }
  // The flag takes a real boolean: the text "true" and the number 1 are not converted, and leaving
  // it out is refused instead of being read as false.
  for (const json& args : {json{"saxel", "true"}, json{"saxel", 1}, json{"saxel"}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(call("UninstallApp", args).status, 400);
  }

  // Saxel has a provider; the catalog permits nothing yet.
  json opened = json::parse(call("OpenApp", {"saxel"}).body)["result"];
  EXPECT_EQ(opened["productId"], "saxel");
  EXPECT_EQ(opened["displayName"], "Saxel");
  EXPECT_EQ(opened["offered"], true);
  EXPECT_EQ(opened["failureKind"], "action-unavailable");
  EXPECT_EQ(opened["message"], "This action is not available for Saxel.");
  // Reading what is installed needs no permission from the catalog, so the refresh succeeds with
  // an empty failureKind, and just the latest release stays unknown.
  json refreshed = json::parse(call("Refresh", {"saxel"}).body)["result"];
  EXPECT_EQ(refreshed["installation"], "uninstalled");
  EXPECT_EQ(refreshed["failureKind"], "");
  EXPECT_EQ(refreshed["latestCheck"], "unknown") << "no latest check without the catalog's permission";
  // The hub's own snapshot carries both app rows.
  const producthub::Snapshot hub = s->hub->State();
  // An assertion, because at() throws for a missing key and would end the test without a useful
  // message.
  ASSERT_EQ(hub.Apps.size(), 2u);
  EXPECT_EQ(hub.Apps.at("saxel").Installation, "uninstalled");
  EXPECT_EQ(hub.Apps.at("corvinel").DisplayName, "Corvinel");
  EXPECT_EQ(hub.Apps.at("corvinel").Offered, true);
  EXPECT_FALSE(s->apps->Busy());
  EXPECT_TRUE(s->catalogGate->Allows(s->catalogGate->Generation()));
}

// Each row takes one path or facility away (the others are given through
// the environment, with the user's folders unavailable) and names the exact
// lines logged for it; the construction still completes and binds every
// service.
TEST_F(ConstructionTest, EachFailureLogsItsLineAndBuildsTheServiceDegraded) {
  using Line = std::pair<std::string, std::function<errors::Error()>>;
  // The expected error text is obtained by asking the same path function, not written out again.
  // These functions must be called while the folder or variable is missing, as an error is read
  // from the result without checking for success; that is why a row keeps them uncalled.
  auto receipt = [] { return nodehealth::DefaultReceiptPath().error(); };
  auto journey_paths = [] { return journey::DefaultPaths().error(); };
  auto check_path = [] { return hubupdate::DefaultCatalogCheckPath().error(); };
  auto store_path = [] { return productcatalog::DefaultPath().error(); };
  auto preview_path = [] { return productcatalog::DefaultPreviewStatePath().error(); };
  // Looks up one app but serves the lines of both, since the expected text is that of the missing
  // folder.
  auto entry_point = [] { return appdescriptor::Lookup("saxel")->Windows.ResolveEntryPoint().error(); };
  // A row's lines are in logging order. Its last member, which may be left empty, checks how the
  // affected service behaves once built.
  struct Row {
    const char* name;
    std::function<void()> take_away;
    std::vector<Line> lines;
    std::function<void(const Services&)> degraded;
  };
  const std::vector<Row> rows = {
      {"nothing missing", [] {}, {}, [](const Services& s) { EXPECT_TRUE(s.catalog->store()); }},
      {"install receipt path",
       [] { ::unsetenv("QUORVANTIDE_INSTALL_RECEIPT_PATH"); },
       {{"quorvantide: node-health receipt path unavailable: ", receipt},
        {"quorvantide: install receipt path unavailable: ", receipt},
        {"quorvantide: guidance receipt path unavailable: ", receipt}},
       nullptr},
      {"onboarding paths",
       [] { ::unsetenv("QUORVANTIDE_JOURNEY_STATE_PATH"); },
       {{"quorvantide: Zevko mutation lock path unavailable: ", journey_paths},
        {"quorvantide: onboarding paths unavailable: ", journey_paths},
        {"quorvantide: guidance state path unavailable: ", journey_paths}},
       [&](const Services& s) {
         // The lock is built even though its path could not be found. The failure is kept and
         // comes back on Acquire, so no change can go ahead without the lock.
         auto lease = s.mutations.Acquire();
         ASSERT_FALSE(lease);
         EXPECT_TRUE(errors::Is(lease.error(), platform::ErrFolderUnavailable)) << lease.error().Message();
       }},
      {"release high-water cache path",
       [] { ::unsetenv("QUORVANTIDE_CATALOG_CHECK_PATH"); },
       {{"quorvantide: catalog-check cache path unavailable; update checks will fail closed: ", check_path}},
       nullptr},
      {"catalog store folder",
       [] { ::unsetenv("QUORVANTIDE_PRODUCT_CATALOG_PATH"); },
       {{"quorvantide: product catalog state path unavailable: ", store_path}},
       [](const Services& s) {
         EXPECT_FALSE(s.catalog->store());
         EXPECT_FALSE(s.catalog->preview());
       }},
      {"preview store folder",
       [] { Set("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH", kPreviewCatalog.string()); },
       {{"quorvantide: preview catalog state path unavailable: ", preview_path}},
       [](const Services& s) {
         EXPECT_FALSE(s.catalog->store());
         EXPECT_TRUE(s.catalog->preview());
       }},
      {"Zevko removal runner",
       [this] {
         // The table is replaced as a whole, so the three folders that every row lacks have to be
         // named again beside the one this row removes.
         FoldersWithout({platform::KnownFolder::kRoamingAppData, platform::KnownFolder::kAccountConfig,
                         platform::KnownFolder::kLocalAppData,
                         platform::KnownFolder::kSystem});
       },
       {{"quorvantide: native Zevko uninstall unavailable: ", nullptr}},
       nullptr},
      {"Program Files, where the apps' entry points are",
       [this] {
         // Program Files takes away more than the apps' entry points: the removal runner fails
         // too, so three lines are expected.
         FoldersWithout({platform::KnownFolder::kRoamingAppData, platform::KnownFolder::kAccountConfig,
                         platform::KnownFolder::kLocalAppData,
                         platform::KnownFolder::kProgramFiles});
       },
       {{"quorvantide: native Zevko uninstall unavailable: ", nullptr},
        {"quorvantide: corvinel runner unavailable: ", entry_point},
        {"quorvantide: saxel runner unavailable: ", entry_point}},
       [](const Services& s) {
         // Left out of the app hub: each row says the app is unavailable.
         const auto apps = s.hub->State().Apps;
         ASSERT_EQ(apps.size(), 2u);
         EXPECT_EQ(apps.at("corvinel").Message, "Corvinel is not available in this version of Quorvantide.");
         EXPECT_EQ(apps.at("saxel").FailureKind, "unavailable");
         EXPECT_EQ(apps.at("saxel").Offered, false);
       }},
  };
  // Every pass sets up the full baseline again, so a row does not inherit what the one before it
  // took away.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unsetenv("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH");
    // With the user's folders gone, a default path cannot stand in for a variable, so unsetting
    // one variable is enough to make that path unavailable.
    FoldersWithout({platform::KnownFolder::kRoamingAppData, platform::KnownFolder::kAccountConfig,
                    platform::KnownFolder::kLocalAppData});
    Set("QUORVANTIDE_INSTALL_RECEIPT_PATH", (root_ / "receipt.json").string());
    Set("QUORVANTIDE_JOURNEY_STATE_PATH", (root_ / "journey" / "onboarding.json").string());
    Set("QUORVANTIDE_CATALOG_CHECK_PATH", (root_ / "catalog-check.json").string());
    Set("QUORVANTIDE_PRODUCT_CATALOG_PATH", (root_ / "store").string());
    // Has to follow the settings above, since it undoes one of them, and come before the
    // construction, which reads them.
    row.take_away();
    // Drops the lines of the previous row, because the comparison below counts all of them.
    lines_.clear();
    auto s = constructServices();
    // Each wanted line, and whether it is the whole line (else its start).
    std::vector<std::pair<std::string, bool>> wanted;
    for (const auto& [prefix, error] : row.lines) {
      // A row gives nullptr where the error text is not pinned down; then only the start of the
      // line is compared.
      if (!error) {
        wanted.emplace_back(prefix, false);
        continue;
      }
      wanted.emplace_back(prefix + error().Message(), true);
    }
    // The roaming folder is missing in every row: the self-update's paths
    // line follows the lines of the steps built before it.
    const std::vector<std::string> before = {
        "quorvantide: node-health receipt path unavailable: ", "quorvantide: Zevko mutation lock path unavailable: ",
        "quorvantide: onboarding paths unavailable: ", "quorvantide: install receipt path unavailable: ",
        "quorvantide: catalog-check cache path unavailable; update checks will fail closed: "};
    // Finds where the self-update's line belongs among the row's lines. For the install receipt
    // row the first two wanted lines are in this list and the guidance line is not, so the index
    // stops at 2 and the new line becomes the third of four. For the catalog store folder it stays
    // 0, and the new line comes first.
    std::size_t at = 0;
    while (at < wanted.size() && std::any_of(before.begin(), before.end(), [&](const std::string& b) {
             return wanted[at].first.starts_with(b);
           })) {
      ++at;
    }
    wanted.insert(wanted.begin() + static_cast<std::ptrdiff_t>(at),
                  {"quorvantide: application update paths unavailable: "
                   "appupdate: resolve user configuration directory: platform: known folder unavailable",
                   true});
    // The number has to match before the loop indexes lines_. The message guards against an empty
    // vector, as here too few lines can be the reason for the failure.
    ASSERT_EQ(lines_.size(), wanted.size()) << (lines_.empty() ? "" : lines_.front());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i].second) {
        EXPECT_EQ(lines_[i], wanted[i].first);
      } else {
        EXPECT_TRUE(lines_[i].starts_with(wanted[i].first)) << lines_[i];
      }
    }
    // The program still gets every bound service, and the page's first
    // calls answer.
    EXPECT_EQ(s->registry.Methods().size(), 49u);
    bindings::Dispatcher dispatcher(
        std::shared_ptr<const bindings::Registry>(std::shared_ptr<const void>(), &s->registry),
        context::Context::Background());
    for (const char* method : {"State"}) {
      auto id = bindings::MethodID(buildinfo::ModulePath, "producthub", "Service", method);
      EXPECT_EQ(dispatcher.Call(json{{"id", id}, {"args", json::array()}}.dump()).status, 200);
    }
    EXPECT_EQ(Call(*s, "Load")["state"], "loading");
    // Calling an empty std::function throws, so rows without a check of their own are skipped.
    if (row.degraded) row.degraded(*s);
  }
}

// Linux lists one directory per thread of the process under /proc/self/task, so counting the
// entries counts the threads, including the calling one.
int CountThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether a listening socket has a connection waiting, within the wait.
bool Pending(int fd, int wait_ms) {
  // A listening socket becomes readable when a connection waits to be accepted. Both a timeout, 0,
  // and an error, -1, count as nothing pending.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, wait_ms) > 0;
}

// The release server and the node's control socket are listening sockets
// of this test: building every service connects to neither and leaves no
// task of its own running.
TEST_F(ConstructionTest, ConstructionStartsNoTaskAndMakesNoRequest) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the kernel picks a free one, and the test cannot collide with a
  // server already running on the machine.
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // From here on the kernel completes connections by itself and queues them, so an attempt made
  // during construction would be noticed even though nobody accepts it yet.
  ASSERT_EQ(::listen(server, 8), 0);
  socklen_t length = sizeof address;
  // Reads back the port that the kernel chose. It is in network byte order, hence the ntohs below.
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Set("CATALOG_BASE_URL", "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));

  int node = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(node, 0);
  sockaddr_un control{};
  control.sun_family = AF_UNIX;
  const std::string control_path = (root_ / "control.sock").string();
  // Strictly smaller, so that at least one byte of the zeroed sun_path remains as the terminator
  // after the copy.
  ASSERT_LT(control_path.size(), sizeof control.sun_path);
  std::copy(control_path.begin(), control_path.end(), control.sun_path);
  ASSERT_EQ(::bind(node, reinterpret_cast<sockaddr*>(&control), sizeof control), 0);
  ASSERT_EQ(::listen(node, 8), 0);
  Set("CONTROL_READ_SOCKET_PATH", control_path);
  Set("QUORVANTIDE_PRODUCT_CATALOG_PATH", (root_ / "store").string());

  // Taken just before the construction, so threads that the process already had are not counted
  // against the services.
  const int threads_before = CountThreads();
  auto s = constructServices();
  // Not a test for equality, because a thread from earlier may end in the meantime; a larger
  // number is what would show a started task.
  EXPECT_LE(CountThreads(), threads_before);
  // The wait gives a request sent in the background time to arrive. The node's socket is then
  // polled with no wait, as it has had the same time.
  EXPECT_FALSE(Pending(server, 200)) << "the release server was asked during construction";
  EXPECT_FALSE(Pending(node, 0)) << "the node was asked during construction";
  EXPECT_FALSE(fs::exists(root_ / "store" / "state.json"));

  // The release server is the one the services use: a check of Zevko's
  // latest release reaches it (and fails, as the server hangs up at once).
  ::close(node);
  bool accepted = false;
  // The check blocks until the server reacts, so another thread has to accept and hang up. Its
  // wait is limited to 20 seconds, so join returns even when no connection comes.
  std::thread accept_one([server, &accepted] {
    if (!Pending(server, 20000)) return;
    ::close(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
    // A plain bool is enough: it is written before the thread ends and read after join, which puts
    // the two in order.
    accepted = true;
  });
  hubupdate::Snapshot checked = s->updates->CheckLatestRelease();
  accept_one.join();
  EXPECT_TRUE(accepted);
  // Nothing is left in the queue, so the check did not connect a second time after the server hung
  // up.
  EXPECT_FALSE(Pending(server, 0));
  EXPECT_NE(checked.State, "available");
  ::close(server);
}

TEST_F(ConstructionTest, AppPreviewerTakesOnlyThisBuildsChannel) {
  auto saxel = appdescriptor::Lookup("saxel");
  ASSERT_TRUE(saxel);
  // The name has to match exactly, including case and trailing space. The last of these is
  // "production" with one space added, and it is refused like a channel with another name.
  for (const char* channel : {"beta", "Production", "production "}) {
    SCOPED_TRACE(channel);
    auto previewer = newVerbAppPreviewer(*saxel, channel);
    ASSERT_FALSE(previewer);
    EXPECT_EQ(previewer.error().Message(),
              "quorvantide: channel \"" + std::string(channel) + "\" is not this build's app channel");
  }
  Set("QUORVANTIDE_CATALOG_CHECK_PATH", (root_ / "catalog-check.json").string());
  auto previewer = newVerbAppPreviewer(*saxel, "production");
  ASSERT_TRUE(previewer) << previewer.error().Message();
  // The app's id is part of the channel name, so apps that share one cache file can be told apart
  // by it.
  EXPECT_EQ(previewer->channel(), "saxel/production");
  EXPECT_EQ(previewer->cachePath(), (root_ / "catalog-check.json").string());
  EXPECT_TRUE(lines_.empty()) << lines_.front();

  ::unsetenv("QUORVANTIDE_CATALOG_CHECK_PATH");
  // With the variable unset and the roaming folder gone there is no place for the cache. The
  // previewer is still built, with an empty cache path and one logged line, so the trouble
  // surfaces in the checks and not here.
  FoldersWithout({platform::KnownFolder::kRoamingAppData});
  auto without_cache = newVerbAppPreviewer(*saxel, "production");
  ASSERT_TRUE(without_cache) << without_cache.error().Message();
  EXPECT_EQ(without_cache->cachePath(), "");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "quorvantide: catalog-check cache path unavailable; app checks will fail closed: " +
                           hubupdate::DefaultCatalogCheckPath().error().Message());
}

// The app installer hands its pinned release to the install dispatcher,
// which checks the app and the pin before its installer runs.
TEST(AppInstallService, ElevatesThroughTheInstallDispatcher) {
  std::vector<std::string> installed;
  escalate::Runner runner;
  // Stands in for the real installer and notes each call, so the test can tell a request refused
  // beforehand from one that reached it.
  runner.InstallVerbApp = [&](const context::Context&, const appdescriptor::Descriptor& desc,
                              const zevkoinstall::ExpectedRelease& pin) -> errors::Result<zevkoinstall::Result> {
    installed.push_back(desc.AppID + " " + pin.Version);
    return zevkoinstall::Result{.Generation = 7, .Version = pin.Version, .Digest = pin.Digest};
  };
  const appinstall::Service service = newAppInstallService(runner, nullptr);
  EXPECT_EQ(service.Channel, "production");
  EXPECT_FALSE(service.AllowBlocked);
  const std::string digest = "sha256:" + std::string(64, 'a');
  auto result = service.Elevate(context::Context::Background(), *appdescriptor::Lookup("saxel"), {"2.0.1", digest});
  ASSERT_TRUE(result) << result.error().Message();
  // The result is compared whole: the version and digest come back from the pin, and Generation
  // shows that the installer's own answer was passed on unchanged.
  EXPECT_EQ(*result, (zevkoinstall::Result{.Generation = 7, .Version = "2.0.1", .Digest = digest}));
  auto zevko = service.Elevate(context::Context::Background(), *appdescriptor::Lookup("zevko"), {"2.0.1", digest});
  ASSERT_FALSE(zevko);
  EXPECT_TRUE(errors::Is(zevko.error(), escalate::ErrAppNotInstallable)) << zevko.error().Message();
  // A pin without a version and digest is refused even for an app that can be installed, since
  // nothing would say which release was approved.
  auto unpinned = service.Elevate(context::Context::Background(), *appdescriptor::Lookup("corvinel"), {"", ""});
  EXPECT_FALSE(unpinned);
  // One entry for three requests: both refusals happened before the installer was reached.
  EXPECT_EQ(installed, std::vector<std::string>{"saxel 2.0.1"});
}

// The real removal service: the app's reported storage location is what
// a purge protects, and a request the compiled descriptor does not admit
// is refused before anything is asked of the machine.
TEST(AppUninstallService, ChecksRequestsAgainstTheCompiledDescriptor) {
  auto remover = newAppUninstallService();
  const auto saxel = *appdescriptor::Lookup("saxel");
  auto paths = remover->ProtectedFromStatus(saxel, {{"storage_location", "/srv/saxel"}}, true);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, std::vector<std::string>{"/srv/saxel"});
  // Without a reported location the purge is refused instead of running with an empty list of
  // protected paths.
  auto unreported = remover->ProtectedFromStatus(saxel, {}, true);
  ASSERT_FALSE(unreported);
  EXPECT_TRUE(errors::Is(unreported.error(), appuninstall::ErrPurgeProtected));

  auto zevko = remover->Preflight(context::Context::Background(), *appdescriptor::Lookup("zevko"), {});
  ASSERT_FALSE(zevko);
  EXPECT_TRUE(errors::Is(zevko.error(), appuninstall::ErrNotRemovable));
  // Just the display name is changed and the id stays the same. The refusal shows that the whole
  // descriptor is compared with the compiled one, so a matching id is not enough.
  auto changed = saxel;
  changed.DisplayName = "Saxel Pro";
  auto removed = remover->UninstallApp(context::Context::Background(), changed, {.Purge = false, .Protected = {}});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "appuninstall: app is not removable: \"saxel\" differs from the compiled "
                                       "descriptor");
}

TEST(BrowserOpener, BeforeTheWindowExistsThereIsNoBrowser) {
  // The running application is process-wide, so a test that left one registered would make the
  // rest of this one meaningless.
  ASSERT_FALSE(webshell::ApplicationExists());
  auto opened = applicationBrowserOpener().OpenURL("https://www.ostrevale.com/zevko");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "quorvantide: system browser is unavailable");

  std::vector<std::string> handed;
  webshell::RunningApplication app{
      .browser = webshell::Browser{[&](const std::string& url) -> errors::Result<void> {
        handed.push_back(url);
        return errors::Ok();
      }},
      .invoke_on_main = nullptr};
  // Registers the address of a local object, so it has to be cleared again before the test
  // returns. With a browser present the same call now succeeds.
  webshell::SetRunningApplication(&app);
  EXPECT_TRUE(applicationBrowserOpener().OpenURL("https://www.ostrevale.com/zevko"));
  webshell::SetRunningApplication(nullptr);
  EXPECT_EQ(handed, (std::vector<std::string>{"https://www.ostrevale.com/zevko"}));
  // Fails again after the application is gone, so an opener made now does not hold on to the
  // browser of an earlier one.
  EXPECT_FALSE(applicationBrowserOpener().OpenURL("https://www.ostrevale.com/zevko"));
}

TEST(BrowserOpener, HandsOnlyWebAddressesToTheTable) {
  std::vector<std::string> opened;
  // Handing the browser to the constructor avoids the process-wide application, so this test
  // depends on no registration.
  applicationBrowserOpener opener(webshell::Browser{[&](const std::string& url) -> errors::Result<void> {
    opened.push_back(url);
    return errors::Ok();
  }});
  EXPECT_TRUE(opener.OpenURL("https://www.ostrevale.com/zevko"));
  // A local file and a text that looks like a command-line option are both refused before the
  // browser function runs, as the single recorded address below confirms.
  EXPECT_FALSE(opener.OpenURL("file:///etc/passwd"));
  EXPECT_FALSE(opener.OpenURL("--help"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://www.ostrevale.com/zevko"});
}

// Guidance reads the node through readers of its own: its refresh leaves
// the bound node health and activity as they were, and theirs leave it.
TEST_F(ConstructionTest, GuidanceReadsTheNodeOnItsOwn) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PATH", (root_ / "store").string());
  // Names a socket that does not exist inside the test's folder, so the readers fail in a
  // predictable way even on a machine where a node is running.
  Set("CONTROL_READ_SOCKET_PATH", (root_ / "no-node.sock").string());
  auto s = constructServices();
  guidance::Snapshot checked = s->guidance->Refresh();
  ASSERT_TRUE(checked.Steps);
  EXPECT_FALSE(checked.Steps->at(0).Done) << "no node runs here";
  // Equal to a default snapshot, which means that this service has not been refreshed: guidance
  // did not go through it.
  EXPECT_EQ(s->health->State(), nodehealth::Snapshot{});
  EXPECT_EQ(s->activity->State(), nodeactivity::Snapshot{});

  // Now the other direction: health is refreshed, and the guidance snapshot taken earlier must
  // still be what State returns.
  EXPECT_NE(s->health->Refresh().state, "");
  EXPECT_EQ(s->guidance->State(), checked);
  // "config" is the fixture's roaming folder, the fallback in use because this test sets no path
  // for the onboarding state.
  EXPECT_FALSE(fs::exists(root_ / "config" / "Quorvantide" / "onboarding.json")) << "a refresh never writes";
}

}  // namespace
}  // namespace quorvantide
