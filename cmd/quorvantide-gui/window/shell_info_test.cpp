/*
 * Checks the options the program hands to its web shell: the services it binds, the page's assets
 * and the main window's settings. The About call goes through a dispatcher as JSON text and comes
 * back as JSON text, while assets and window options are asked directly, so the shell is never
 * run.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application_options.h"
#include "bindings/dispatcher.h"
#include "bindings/identifier.h"
#include "buildinfo/buildinfo.h"
#include "webshell/http.h"

namespace {

TEST(ApplicationOptions, BindShellInfoAndServeThePage) {
  webshell::ApplicationOptions options = quorvantide::applicationOptions();
  EXPECT_EQ(options.name, "Quorvantide");
  EXPECT_FALSE(options.description.empty());

  bindings::Dispatcher dispatcher(options.services, context::Context::Background());
  auto id = bindings::MethodID(buildinfo::ModulePath, "shell", "Info", "About");
  bindings::Reply reply = dispatcher.Call(nlohmann::json{{"id", id}, {"args", nlohmann::json::array()}}.dump());
  // Stops the test here on failure, because the next line parses the body as the JSON of a
  // successful reply.
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["result"],
            (nlohmann::json{{"name", "Quorvantide"}, {"version", std::string(buildinfo::Version)}}));

  webshell::Request index;
  index.method = "GET";
  index.path = "/";
  EXPECT_EQ(options.assets->Serve(index).status, 200);
  // No catalog store yet: the file server answers image paths too.
  index.path = "/catalog-assets/" + std::string(64, 'a');
  EXPECT_EQ(options.assets->Serve(index).status, 404);
}

TEST(WindowOptions, AsTheShellOpensIt) {
  webshell::WindowOptions window = quorvantide::mainWindowOptions();
  EXPECT_EQ(window.name, "quorvantide-shell");
  EXPECT_EQ(window.title, "Quorvantide");
  EXPECT_EQ(window.width, 1440);
  EXPECT_EQ(window.height, 960);
  // The minimum lies below the opening size, 1180 by 720 against 1440 by 960, so the window can be
  // made smaller.
  EXPECT_EQ(window.min_width, 1180);
  EXPECT_EQ(window.min_height, 720);
  EXPECT_TRUE(window.maximised);
  EXPECT_EQ(window.url, "/");
}

}  // namespace
