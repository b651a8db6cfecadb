/*
 * Sends calls through the dispatcher and checks the answers, over a registry filled with two small
 * services. The fixture binds both services before each test; the test then builds its own
 * dispatcher and sends a body that names the method by its hashed identifier. Two tests use
 * Dispatch and wait on promises that the callbacks fulfil, and the others use Call. The module
 * path is hashed both when binding and when calling, so the two sides must use the same one.
 */
#include "bindings/dispatcher.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "bindings/identifier.h"

namespace bindings {
namespace {

using nlohmann::json;

constexpr const char* kModule = "example.org/q";

// Two calls of Meet can only both return when they run at the same time.
class Rendezvous {
 public:
  // Waits for a second call or for 20 seconds, whichever comes first. If calls ran one after the
  // other, the first would time out with arrived_ at 1 and answer "alone", while the second would
  // find arrived_ at 2 and answer "met"; a test must therefore check both replies. Nothing resets
  // arrived_, so one object serves one meeting.
  std::string Meet(const context::Context& ctx) {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    // wait_for gives up mu_ while it sleeps, which lets the second call in to raise arrived_.
    bool met = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= 2; });
    if (ctx.Done()) return "canceled";
    return met ? "met" : "alone";
  }

 private:
  std::mutex mu_;  // guards arrived_
  std::condition_variable cv_;
  int arrived_ = 0;
};

// A record whose field order is part of its contract, and one without.
struct OrderedRecord {
  std::string zulu, alpha;
};
nlohmann::ordered_json ToJSON(const OrderedRecord& r) { return {{"zulu", r.zulu}, {"alpha", r.alpha}}; }
struct PlainRecord {
  std::string zulu, alpha;
};
// Encode sends this record through nlohmann::json, whose objects sort their keys, so alpha comes
// out first although zulu is written first here.
void to_json(json& j, const PlainRecord& r) { j = json{{"zulu", r.zulu}, {"alpha", r.alpha}}; }

class Probe {
 public:
  OrderedRecord Ordered() { return {"z", "a"}; }
  PlainRecord Plain() { return {"z", "a"}; }
  std::string Echo(std::string text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
  }
  // Finish passes this error on in place of a value. Throw below leaves by an exception that
  // Invoke does not catch, so the dispatcher has to turn it into an answer.
  errors::Result<int> Fail() { return errors::New("probe: broken"); }
  int Throw() { throw std::runtime_error("probe: thrown"); }
  bool Canceled(const context::Context& ctx) { return ctx.Done(); }
};

// args must be a JSON array for a well-formed call. A braced list such as {"ab", 2} becomes the
// array ["ab", 2].
std::string CallText(std::string_view method, json args) {
  return json{{"id", MethodID(kModule, "probe", "Probe", method)}, {"args", std::move(args)}}.dump();
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = std::make_shared<Registry>(kModule);
    ASSERT_TRUE(registry->Service(probe_, "probe", "Probe")
                    .Method("Echo", &Probe::Echo)
                    .Method("Fail", &Probe::Fail)
                    .Method("Throw", &Probe::Throw)
                    .Method("Canceled", &Probe::Canceled)
                    .Method("Ordered", &Probe::Ordered)
                    .Method("Plain", &Probe::Plain)
                    .Done());
    // A second object can share the package and type name, because identifiers hash names and not
    // objects; Meet is a new method name, so its text differs from those above.
    ASSERT_TRUE(registry->Service(rendezvous_, "probe", "Probe").Method("Meet", &Rendezvous::Meet).Done());
    registry_ = registry;
  }

  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<Rendezvous> rendezvous_ = std::make_shared<Rendezvous>();
  std::shared_ptr<const Registry> registry_;
};

TEST_F(DispatcherTest, AnswersWithTheResult) {
  Dispatcher dispatcher(registry_, context::Context::Background());
  Reply reply = dispatcher.Call(CallText("Echo", {"ab", 2}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body), (json{{"result", "abab"}}));

  // A call without "args" is a call without arguments.
  reply = dispatcher.Call(json{{"id", MethodID(kModule, "probe", "Probe", "Canceled")}}.dump());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body), (json{{"result", false}}));
}

TEST_F(DispatcherTest, RecordsWithAnOrderedFormKeepTheirFieldOrder) {
  Dispatcher dispatcher(registry_, context::Context::Background());
  // Compares the raw text, since parsing it into json would sort the keys and hide the difference.
  EXPECT_EQ(dispatcher.Call(CallText("Ordered", json::array())).body, R"({"result":{"zulu":"z","alpha":"a"}})");
  EXPECT_EQ(dispatcher.Call(CallText("Plain", json::array())).body, R"({"result":{"alpha":"a","zulu":"z"}})");
}

TEST_F(DispatcherTest, RefusesBadCallsWithAnAnswer) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // The repeated-key rows use a bound identifier: if the last value won, "identifier twice" would
  // reach Echo and answer 200 instead of 400.
  const std::string echo = std::to_string(MethodID(kModule, "probe", "Probe", "Echo"));
  // In the last row the text argument alone has kMaxCallBytes letters, so the keys and quotes
  // around it push the body over the limit.
  const Case cases[] = {
      {"not JSON", "{\"id\": ", 400},
      {"JSON with trailing text", CallText("Echo", {"a", 1}) + " x", 400},
      {"empty body", "", 400},
      {"not an object", "[1, 2]", 400},
      {"identifier missing", R"({"args": []})", 400},
      {"identifier is a text", R"({"id": "1", "args": []})", 400},
      {"identifier is negative", R"({"id": -1, "args": []})", 400},
      {"identifier beyond 32 bits", R"({"id": 4294967296, "args": []})", 400},
      {"arguments not a list", json{{"id", MethodID(kModule, "probe", "Probe", "Echo")}, {"args", "a"}}.dump(), 400},
      {"nested too deep", "{\"id\": 1, \"args\": " + deep + "}", 400},
      // A repeated key is refused, not decided by its last value.
      {"identifier twice", R"({"id": 12345, "args": ["a", 1], "id": )" + echo + "}", 400},
      {"arguments twice", R"({"id": )" + echo + R"(, "args": ["a", 1], "args": ["b", 2]})", 400},
      {"invalid UTF-8", R"({"id": )" + echo + R"(, "args": [")" + "\xff" + R"(", 1]})", 400},
      {"unknown identifier", R"({"id": 12345, "args": []})", 404},
      {"too few arguments", CallText("Echo", {"a"}), 400},
      {"too many arguments", CallText("Echo", {"a", 1, 2}), 400},
      {"wrong type", CallText("Echo", {1, "a"}), 400},
      {"method failure", CallText("Fail", json::array()), 500},
      {"method throws", CallText("Throw", json::array()), 500},
      {"over the size limit", CallText("Echo", {std::string(kMaxCallBytes, 'x'), 1}), 413},
  };
  Dispatcher dispatcher(registry_, context::Context::Background());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = dispatcher.Call(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    json body = json::parse(reply.body);
    ASSERT_TRUE(body.contains("error"));
    EXPECT_FALSE(body["error"].get<std::string>().empty());
  }
  // The dispatcher still serves after every refusal.
  EXPECT_EQ(dispatcher.Call(CallText("Echo", {"a", 1})).status, 200);
}

TEST_F(DispatcherTest, MethodFailureTextReachesTheAnswer) {
  Dispatcher dispatcher(registry_, context::Context::Background());
  EXPECT_EQ(json::parse(dispatcher.Call(CallText("Fail", json::array())).body)["error"],
            "probe: broken");
}

TEST_F(DispatcherTest, CallsOverlapOnTasksOfTheirOwn) {
  Dispatcher dispatcher(registry_, context::Context::Background());
  std::promise<Reply> first, second;
  dispatcher.Dispatch(CallText("Meet", json::array()), [&](Reply r) { first.set_value(r); });
  dispatcher.Dispatch(CallText("Meet", json::array()), [&](Reply r) { second.set_value(r); });
  EXPECT_EQ(json::parse(first.get_future().get().body)["result"], "met");
  EXPECT_EQ(json::parse(second.get_future().get().body)["result"], "met");
}

TEST_F(DispatcherTest, ClosingTheAppCancelsCalls) {
  auto [app, cancel] = context::WithCancel(context::Context::Background());
  Dispatcher dispatcher(registry_, app);
  EXPECT_EQ(json::parse(dispatcher.Call(CallText("Canceled", json::array())).body)["result"], false);
  cancel();
  // The method still runs after the cancel and sees Done() as true. An error answer would have no
  // "result", which reads as null and fails the comparison.
  EXPECT_EQ(json::parse(dispatcher.Call(CallText("Canceled", json::array())).body)["result"], true);
}

TEST_F(DispatcherTest, ReportsEachAnswer) {
  std::mutex mu;  // guards reports
  std::vector<CallReport> reports;
  Dispatcher::Options options;
  options.on_answer = [&](const CallReport& r) {
    std::lock_guard lock(mu);
    reports.push_back(r);
    throw std::runtime_error("an observer's failure changes nothing");
  };
  Dispatcher dispatcher(registry_, context::Context::Background(), options);
  EXPECT_EQ(dispatcher.Call(CallText("Echo", {"a", 1})).status, 200);
  EXPECT_EQ(dispatcher.Call("nope").status, 400);
  std::lock_guard lock(mu);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].method, std::string(kModule) + "/internal/probe.Probe.Echo");
  EXPECT_EQ(reports[0].status, 200);
  EXPECT_EQ(reports[1].status, 400);
}

TEST_F(DispatcherTest, OutlivesItsDispatcher) {
  std::promise<Reply> answered;
  {
    // The dispatcher is destroyed at the end of this block, perhaps before the task has run. The
    // promise is declared outside the block because the callback still writes to it afterwards.
    Dispatcher dispatcher(registry_, context::Context::Background());
    dispatcher.Dispatch(CallText("Echo", {"z", 3}), [&](Reply r) { answered.set_value(r); });
  }
  EXPECT_EQ(json::parse(answered.get_future().get().body)["result"], "zzz");
}

}  // namespace
}  // namespace bindings
