#include "service_construction.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bindings/dispatcher.h"
#include "bindings/identifier.h"
#include "browser_opener.h"
#include "buildinfo/buildinfo.h"
#include "logging/logging.h"
#include "platform/knownfolders.h"
#include "webshell/shell.h"

namespace quorvantide {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kPreviewCatalog = fs::path(PREVIEW_CATALOG_DIR) / "catalog.json";

// Sets variables for one test and puts back what was there; captures the
// log lines and can make every known folder unavailable.
class ConstructionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-construction-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const char* name : {"QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH", "QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH",
                             "QUORVANTIDE_PRODUCT_CATALOG_PATH"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    // Anything that falls back to the user's folders lands here instead
    // (the host's table ignores XDG variables when running as root).
    platform::SetKnownFolders([root = root_](platform::KnownFolder folder) -> errors::Result<fs::path> {
      switch (folder) {
        case platform::KnownFolder::kRoamingAppData: return root / "config";
        case platform::KnownFolder::kLocalAppData: return root / "data";
        case platform::KnownFolder::kProgramFiles: return root / "opt";
        case platform::KnownFolder::kProgramData: return root / "var-lib";
        case platform::KnownFolder::kSystem: return root / "system";
        case platform::KnownFolder::kCommonPrograms: return root / "applications";
        default: return platform::ErrFolderUnavailable;
      }
    });
    previous_sink_ = logging::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    logging::SetSink(previous_sink_);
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
  static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void NoKnownFolders() {
    platform::SetKnownFolders([](platform::KnownFolder) -> errors::Result<fs::path> {
      return platform::ErrFolderUnavailable;
    });
  }

  static json Call(const Services& s, std::string_view method, json args = json::array()) {
    bindings::Dispatcher dispatcher(std::shared_ptr<const bindings::Registry>(std::shared_ptr<const void>(), &s.registry),
                                    context::Context::Background());
    auto id = bindings::MethodID(buildinfo::ModulePath, "productcatalog", "Service", method);
    bindings::Reply reply = dispatcher.Call(json{{"id", id}, {"args", args}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body)["result"];
  }
  static webshell::Response Serve(const Services& s, std::string method, std::string path) {
    webshell::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    return s.assets->Serve(request);
  }

  fs::path root_;
  std::vector<std::string> lines_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  logging::Sink previous_sink_;
};

TEST_F(ConstructionTest, PreviewCatalogEndToEnd) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH", kPreviewCatalog.string());
  Set("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH", (root_ / "preview-store").string());
  auto s = constructServices();
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  ASSERT_TRUE(s->catalog->store());
  EXPECT_EQ(s->catalog->store()->dir(), root_ / "preview-store");
  EXPECT_TRUE(s->catalog->preview());

  json loaded = Call(*s, "Load");
  EXPECT_EQ(loaded["state"], "loading");
  EXPECT_EQ(loaded["preview"], true);
  json refreshed = Call(*s, "RefreshNow");
  EXPECT_EQ(refreshed["state"], "ready");
  EXPECT_EQ(refreshed["catalog"]["products"].size(), 3u);
  EXPECT_EQ(refreshed["refreshBlocked"], false);
  EXPECT_EQ(Call(*s, "State"), refreshed);
  EXPECT_EQ(Call(*s, "Refresh")["state"], "ready") << "the call's context is not a page argument";

  // The image route serves the accepted catalog's images from the store.
  std::string digest = refreshed["catalog"]["products"][0]["assets"][0]["sha256"];
  webshell::Response image = Serve(*s, "GET", "/catalog-assets/" + digest.substr(7));
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body.size(), refreshed["catalog"]["products"][0]["assets"][0]["bytes"].get<std::size_t>());
  EXPECT_EQ(Serve(*s, "GET", "/").status, 200);

  // The hub's gateways read the same catalog.
  EXPECT_TRUE(s->catalogManaged->Allows("zevko", "install", "zevko"));
  EXPECT_FALSE(s->catalogManaged->Allows("zevko", "uninstall", "zevko"));
}

TEST_F(ConstructionTest, BlankPreviewPathStillSelectsThePreview) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH", "  ");
  auto s = constructServices();
  EXPECT_TRUE(s->catalog->preview());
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
  EXPECT_FALSE(fs::exists(root_ / "store" / "state.json"));
}

// Without a store the file server answers every path: it refuses a POST
// with 405 where the image route would answer 404.
TEST_F(ConstructionTest, StoreFolderUnavailable) {
  NoKnownFolders();
  const std::string image_path = "/catalog-assets/" + std::string(64, 'a');
  {
    SCOPED_TRACE("published catalog");
    auto s = constructServices();
    ASSERT_EQ(lines_.size(), 5u);
    EXPECT_TRUE(lines_[0].starts_with("quorvantide: product catalog state path unavailable: ")) << lines_[0];
    EXPECT_TRUE(lines_[1].starts_with("quorvantide: onboarding paths unavailable: ")) << lines_[1];
    EXPECT_TRUE(lines_[2].starts_with("quorvantide: install receipt path unavailable: ")) << lines_[2];
    EXPECT_TRUE(lines_[3].starts_with("quorvantide: Zevko update check path unavailable: ")) << lines_[3];
    EXPECT_TRUE(lines_[4].starts_with("quorvantide: native Zevko uninstall unavailable: ")) << lines_[4];
    EXPECT_FALSE(s->catalog->store());
    EXPECT_EQ(Serve(*s, "POST", image_path).status, 405);
    EXPECT_EQ(Call(*s, "Load")["state"], "loading");
    EXPECT_EQ(Call(*s, "RefreshNow")["reason"], "The catalog service is unavailable. Try again.");
  }
  lines_.clear();
  {
    SCOPED_TRACE("preview catalog");
    Set("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH", kPreviewCatalog.string());
    auto s = constructServices();
    ASSERT_EQ(lines_.size(), 5u);
    EXPECT_TRUE(lines_[0].starts_with("quorvantide: preview catalog state path unavailable: ")) << lines_[0];
    EXPECT_TRUE(lines_[1].starts_with("quorvantide: onboarding paths unavailable: ")) << lines_[1];
    EXPECT_TRUE(lines_[2].starts_with("quorvantide: install receipt path unavailable: ")) << lines_[2];
    EXPECT_TRUE(lines_[3].starts_with("quorvantide: Zevko update check path unavailable: ")) << lines_[3];
    EXPECT_TRUE(lines_[4].starts_with("quorvantide: native Zevko uninstall unavailable: ")) << lines_[4];
    EXPECT_FALSE(s->catalog->store());
    EXPECT_TRUE(s->catalog->preview());
    EXPECT_EQ(Serve(*s, "POST", image_path).status, 405);
    EXPECT_EQ(Call(*s, "State")["preview"], true);
  }
}

TEST_F(ConstructionTest, WithAStoreTheImageRouteAnswersItsPaths) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PATH", (root_ / "store").string());
  auto s = constructServices();
  const std::string image_path = "/catalog-assets/" + std::string(64, 'a');
  EXPECT_EQ(Serve(*s, "POST", image_path).status, 404);
  EXPECT_EQ(Serve(*s, "GET", image_path).body, "404 page not found\n");
  EXPECT_EQ(Serve(*s, "GET", "/catalog-assets").status, 404) << "no such page file";
}

TEST_F(ConstructionTest, BindingOrder) {
  Set("QUORVANTIDE_PRODUCT_CATALOG_PATH", (root_ / "store").string());
  auto s = constructServices();
  std::vector<std::string> texts;
  for (const auto& m : s->registry.Methods()) texts.push_back(m.text);
  const std::string base = std::string(buildinfo::ModulePath) + "/internal/";
  EXPECT_EQ(texts, (std::vector<std::string>{
                       base + "producthub.Service.State", base + "producthub.Service.Refresh",
                       base + "producthub.Service.StartInstall", base + "producthub.Service.RetryInstall",
                       base + "producthub.Service.CancelInstall", base + "producthub.Service.Open",
                       base + "producthub.Service.CheckForUpdates", base + "producthub.Service.InstallUpdate",
                       base + "producthub.Service.StartUninstall", base + "producthub.Service.OpenDestination",
                       base + "producthub.Service.OpenCatalogDestination", base + "productcatalog.Service.Load",
                       base + "productcatalog.Service.LaunchCheck", base + "productcatalog.Service.State",
                       base + "productcatalog.Service.RefreshNow", base + "productcatalog.Service.Refresh",
                       base + "journey.Bridge.StartInstallation", base + "journey.Bridge.RetryInstallation",
                       base + "journey.Bridge.State", base + "journey.Bridge.Refresh", base + "journey.Bridge.Reset",
                       base + "journey.Bridge.Open", base + "shell.Info.About"}));
  // Each identifier's text names the package that holds the method.
  for (const auto& text : texts) {
    std::string package = text.substr(base.size(), text.find('.', base.size()) - base.size());
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(QV_SOURCE_DIR) / "internal" / package))
        << text;
  }
  // The onboarding bridge answers its state at once, with every key.
  for (const auto& m : s->registry.Methods()) {
    if (m.text != base + "journey.Bridge.State") continue;
    auto state = m.invoke(context::Context::Background(), json::array());
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(state->size(), 11u);
    EXPECT_EQ((*state)["stage"], "");
    EXPECT_EQ((*state)["busy"], false);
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
  auto call = [&](std::string_view method, json args = json::array()) {
    auto id = bindings::MethodID(buildinfo::ModulePath, "producthub", "Service", method);
    return dispatcher.Call(json{{"id", id}, {"args", std::move(args)}}.dump());
  };
  bindings::Reply state = call("State");
  ASSERT_EQ(state.status, 200) << state.body;
  // The records' own order, not nlohmann's sorted one.
  EXPECT_TRUE(state.body.starts_with(R"({"result":{"platform":"windows","zevko":{"productId":"zevko","state":)"))
      << state.body;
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
    after["zevko"]["checkedAt"] = before["zevko"]["checkedAt"];
    EXPECT_EQ(after, before);
  }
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
  EXPECT_EQ(call("State").status, 200);
}

TEST(BrowserOpener, BeforeTheWindowExistsThereIsNoBrowser) {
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
  webshell::SetRunningApplication(&app);
  EXPECT_TRUE(applicationBrowserOpener().OpenURL("https://www.ostrevale.com/zevko"));
  webshell::SetRunningApplication(nullptr);
  EXPECT_EQ(handed, (std::vector<std::string>{"https://www.ostrevale.com/zevko"}));
  EXPECT_FALSE(applicationBrowserOpener().OpenURL("https://www.ostrevale.com/zevko"));
}

TEST(BrowserOpener, HandsOnlyWebAddressesToTheTable) {
  std::vector<std::string> opened;
  applicationBrowserOpener opener(webshell::Browser{[&](const std::string& url) -> errors::Result<void> {
    opened.push_back(url);
    return errors::Ok();
  }});
  EXPECT_TRUE(opener.OpenURL("https://www.ostrevale.com/zevko"));
  EXPECT_FALSE(opener.OpenURL("file:///etc/passwd"));
  EXPECT_FALSE(opener.OpenURL("--help"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://www.ostrevale.com/zevko"});
}

}  // namespace
}  // namespace quorvantide
