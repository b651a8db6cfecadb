/*
 * Tests the host over real HTTP on a local port. Each test gets a fresh Host, with its own port
 * and token, serving one bound method and one page file. The tests cover which headers a bridge
 * call needs and how the entry address turns the token into a cookie.
 */
#include "host.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bindings/identifier.h"
#include "pageassets/files.h"
#include "webshell/file_server.h"

namespace pagehost {
namespace {

using nlohmann::json;

// Static, so the files outlive every host that serves them.
const pageassets::Files& Page() {
  static const pageassets::Files files(
      {pageassets::File{"index.html", "text/html; charset=utf-8", "<p>page</p>"}});
  return files;
}

class Greeter {
 public:
  std::string Hello(std::string name) { return "hello " + name; }
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = std::make_shared<bindings::Registry>("example.org/q");
    ASSERT_TRUE(registry->Bind(std::make_shared<Greeter>(), "greet", "Greeter", "Hello", &Greeter::Hello));
    webshell::ApplicationOptions app;
    app.services = registry;
    app.assets = webshell::FileServer(Page());
    host_ = std::make_unique<Host>(app);
    ASSERT_TRUE(host_->Start());
  }

  // The ID is built from the same four names that SetUp binds; change both together or the call
  // finds no method.
  std::string Call(std::string name) {
    return json{{"id", bindings::MethodID("example.org/q", "greet", "Greeter", "Hello")},
                {"args", {std::move(name)}}}
        .dump();
  }

  std::unique_ptr<Host> host_;
};

TEST_F(HostTest, CallsNeedTheTokenTheHostAndTheOrigin) {
  httplib::Client client("127.0.0.1", host_->port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  const std::string own_host = "127.0.0.1:" + std::to_string(host_->port());
  // Each refused case breaks one condition. The wrong token has the right length of 64, so the
  // contents are compared too, and the cookie case puts another cookie first so that the search
  // has to pass it.
  const Case cases[] = {
      {"no token", {}, 403},
      {"wrong token", {{kTokenHeader, std::string(64, '0')}}, 403},
      {"token as header", {{kTokenHeader, host_->token()}}, 200},
      {"token as cookie", {{"Cookie", std::string("a=b; ") + kTokenCookie + "=" + host_->token()}}, 200},
      {"foreign origin", {{kTokenHeader, host_->token()}, {"Origin", "http://evil.example"}}, 403},
      {"own origin", {{kTokenHeader, host_->token()}, {"Origin", host_->origin()}}, 200},
      {"rebound host name", {{kTokenHeader, host_->token()}, {"Host", "evil.example:80"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Post("/__bridge/call", c.headers, Call("zevko"), "application/json");
    // The result is empty when no response came, so this must hold before it is dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(res->body)["result"], "hello zevko");
    }
  }
}

TEST_F(HostTest, TheEntryAddressHandsOutTheTokenAsACookie) {
  httplib::Client client("127.0.0.1", host_->port());
  // The client does not follow redirects by default, so the 303 and its headers can be checked
  // here.
  auto entry = client.Get(("/?token=" + host_->token()).c_str());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, 303);
  EXPECT_EQ(entry->get_header_value("Location"), "/");
  std::string cookie = entry->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find(std::string(kTokenCookie) + "=" + host_->token()), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  auto wrong = client.Get("/?token=nope");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);

  // The client keeps no cookies, so this request carries no token: page files are served without
  // one.
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>page</p>");
}

}  // namespace
}  // namespace pagehost
