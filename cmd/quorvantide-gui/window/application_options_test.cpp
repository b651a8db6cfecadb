/*
 * Checks the window shell's options by using them: a bound method is called through the
 * dispatcher, pages are requested from the asset handler, and the main window's values are
 * compared one by one. The first test runs the real service construction, so its environment must
 * be set up before the options are built.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "application_options.h"
#include "bindings/dispatcher.h"
#include "bindings/identifier.h"
#include "buildinfo/buildinfo.h"
#include "webshell/http.h"

namespace {

TEST(ApplicationOptions, BindShellInfoAndServeThePage) {
  // The catalog store in a folder of the test's own, never the user's.
  auto store = std::filesystem::temp_directory_path() / ("qv-window-options-" + std::to_string(::getpid()));
  ::setenv("QUORVANTIDE_PRODUCT_CATALOG_PATH", store.c_str(), 1);
  ::unsetenv("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH");
  // Comes after the variables above so that the construction meets them already set. The process
  // id in the folder's name keeps test runs going on at the same time apart.
  webshell::ApplicationOptions options = quorvantide::applicationOptions();
  EXPECT_EQ(options.name, "Quorvantide");
  EXPECT_FALSE(options.description.empty());

  bindings::Dispatcher dispatcher(options.services, context::Context::Background());
  auto id = bindings::MethodID(buildinfo::ModulePath, "shell", "Info", "About");
  // Calls go by the id derived from the method's names, with an empty array for no arguments.
  bindings::Reply reply = dispatcher.Call(nlohmann::json{{"id", id}, {"args", nlohmann::json::array()}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["result"],
            (nlohmann::json{{"name", "Quorvantide"}, {"version", std::string(buildinfo::Version)}}));

  webshell::Request index;
  index.method = "GET";
  index.path = "/";
  EXPECT_EQ(options.assets->Serve(index).status, 200);
  // An image the catalog store does not hold.
  index.path = "/catalog-assets/" + std::string(64, 'a');
  EXPECT_EQ(options.assets->Serve(index).status, 404);
  std::filesystem::remove_all(store);
}

TEST(WindowOptions, AsTheShellOpensIt) {
  webshell::WindowOptions window = quorvantide::mainWindowOptions();
  EXPECT_EQ(window.name, "quorvantide-shell");
  EXPECT_EQ(window.title, "Quorvantide");
  EXPECT_EQ(window.width, 1440);
  EXPECT_EQ(window.height, 960);
  EXPECT_EQ(window.min_width, 1180);
  EXPECT_EQ(window.min_height, 720);
  EXPECT_TRUE(window.maximised);
  EXPECT_EQ(window.url, "/");
}

}  // namespace
