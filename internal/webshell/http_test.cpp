/*
 * Drives the handlers directly with hand-made requests, without a window or a network. A small
 * fixed file table stands behind the file server tests, and the route tests put a function-made
 * handler in front of it. The bridge test checks the headers of a reply and the status and JSON
 * body of a refusal.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "webshell/bridge.h"
#include "webshell/file_server.h"
#include "webshell/http.h"

namespace webshell {
namespace {

// Static because the file server keeps only a reference to the table; a local one would be gone
// before the handler is used.
const pageassets::Files& Fixture() {
  static const pageassets::Files files({
      pageassets::File{"index.html", "text/html; charset=utf-8", "<!doctype html>"},
      pageassets::File{"assets/app.js", "text/javascript; charset=utf-8", "export {}"},
  });
  return files;
}

Request Get(std::string path, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(FileServer, ServesTheEmbeddedFiles) {
  auto server = FileServer(Fixture());
  Response index = server->Serve(Get("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html>");
  // The lower-case name here and the mixed-case one below also show that header lookup ignores
  // letter case.
  EXPECT_EQ(Header(index.headers, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(Header(index.headers, "X-Content-Type-Options"), "nosniff");

  Response script = server->Serve(Get("/assets/app.js"));
  EXPECT_EQ(Header(script.headers, "Content-Type"), "text/javascript; charset=utf-8");

  Response head = server->Serve(Get("/assets/app.js", "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  Response missing = server->Serve(Get("/assets/missing.js"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // "/" is a path that exists, so the 405 can only come from the method.
  EXPECT_EQ(server->Serve(Get("/", "POST")).status, 405);
}

// The embedded files need nothing but memory: the window answers them at
// once, as Serve would; a handler made of a function may read files, so it
// is never answered at once.
TEST(FileServer, AnswersAtOnceFromMemory) {
  auto server = FileServer(Fixture());
  std::optional<Response> index = server->ServeAtOnce(Get("/"));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<!doctype html>");
  EXPECT_EQ(Header(index->headers, "Content-Type"), "text/html; charset=utf-8");
  std::optional<Response> missing = server->ServeAtOnce(Get("/assets/missing.js"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  // Refusals count as answers too: 404 and 405 come back at once instead of falling through to a
  // task.
  std::optional<Response> post = server->ServeAtOnce(Get("/", "POST"));
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 405);

  auto func = HandlerFunc([](const Request&) { return Response{200, {}, "read from a file"}; });
  EXPECT_FALSE(func->ServeAtOnce(Get("/")).has_value());
  // Wrapping the file server loses the immediate answer even though the route passes every request
  // on, because the outer handler is the function-made one.
  EXPECT_FALSE(AssetHandler(Fixture(), [](std::shared_ptr<Handler> next) {
                 return HandlerFunc([next](const Request& r) { return next->Serve(r); });
               })->ServeAtOnce(Get("/")).has_value());
}

// The catalog image route sits in front of the file server only when the
// catalog has a store; without it "/catalog-assets/" paths reach the file
// server like any other path.
TEST(AssetHandler, CatalogRouteInFrontOfTheFiles) {
  Middleware images = [](std::shared_ptr<Handler> next) {
    // next is captured by value, so the shared pointer keeps the file server alive as long as the
    // route.
    return HandlerFunc([next](const Request& r) {
      if (!r.path.starts_with("/catalog-assets/")) return next->Serve(r);
      // The prefix "/catalog-assets/" is 16 characters long, so "/catalog-assets/ab12" leaves
      // "ab12" and the body becomes "png:ab12".
      return Response{200, {{"Content-Type", "image/png"}}, "png:" + r.path.substr(16)};
    });
  };
  struct Case {
    const char* name;
    bool with_store;
    const char* path;
    int status;
    const char* body;
  };
  // The path without its final slash does not match the prefix, so it goes on to the file server
  // and gets that server's 404. The same image path is tried with and without the route to show
  // that the route alone makes the difference.
  const Case cases[] = {
      {"image through the route", true, "/catalog-assets/ab12", 200, "png:ab12"},
      {"page beside the route", true, "/", 200, "<!doctype html>"},
      {"no final slash is a page path", true, "/catalog-assets", 404, "404 page not found\n"},
      {"without a store the file server answers", false, "/catalog-assets/ab12", 404,
       "404 page not found\n"},
      {"without a store the page is served", false, "/assets/app.js", 200, "export {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default-made Middleware is empty, which AssetHandler takes as having no route and returns
    // the bare file server.
    auto handler = AssetHandler(Fixture(), c.with_store ? images : Middleware());
    Response r = handler->Serve(Get(c.path));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Bridge, RepliesAreJSONAndNeverCached) {
  Response ok = FromReply(bindings::Reply{200, R"({"result":1})"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Header(ok.headers, "Content-Type"), "application/json");
  EXPECT_EQ(Header(ok.headers, "Cache-Control"), "no-store");

  Response refused = Refuse(403, ErrForeignCaller);
  // The status passed to Refuse must win over whatever the dispatcher's refusal form carries.
  EXPECT_EQ(refused.status, 403);
  // The page reads the message from the "error" key, so the body has to parse as JSON and hold the
  // text unchanged.
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], ErrForeignCaller.Message());
}

}  // namespace
}  // namespace webshell
