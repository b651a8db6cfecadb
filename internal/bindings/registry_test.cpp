/*
 * Binds a fake service and invokes its methods through the registry alone, without a dispatcher.
 * The fixture's Call helper stands in for the dispatcher: it finds the method by identifier,
 * checks the argument count and runs the adapter. The tests cover how arguments are decoded, how
 * results and failures come back, and what happens when an identifier is already taken.
 */
#include "bindings/registry.h"

#include <gtest/gtest.h>

#include "bindings/identifier.h"

namespace bindings {
namespace {

using nlohmann::json;

struct Snapshot {
  std::string state;
  int count = 0;
};
void to_json(json& j, const Snapshot& s) { j = json{{"state", s.state}, {"count", s.count}}; }

struct Range {
  int from = 0;
  int to = 0;
};
// at() throws when a field is missing or the value is not an object; Decode catches that and
// reports a wrong argument.
void from_json(const json& j, Range& r) {
  j.at("from").get_to(r.from);
  j.at("to").get_to(r.to);
}

inline const errors::Error ErrRefused = errors::New("fake: refused");

class FakeService {
 public:
  Snapshot State() const { return {"idle", calls_}; }
  errors::Result<Snapshot> Refresh(const context::Context& ctx, std::string id) {
    // Counted before the checks, so canceled and refused calls raise the count too.
    ++calls_;
    if (ctx.Done()) return ctx.Err().error();
    if (id.empty()) return ErrRefused;
    return Snapshot{id, calls_};
  }
  bool Uninstall(std::string app, bool purge) { return !app.empty() && purge; }
  void Poke() { ++calls_; }
  // Two limits apply: 300 does not fit std::uint8_t and is refused while decoding, with
  // ErrWrongArguments, whereas 9 decodes and is refused here with ErrRefused.
  errors::Result<void> Check(std::uint8_t level) {
    if (level > 3) return ErrRefused;
    return errors::Ok();
  }
  int Span(Range r, std::optional<int> step) { return (r.to - r.from) / step.value_or(1); }
  std::size_t Count(std::vector<std::string> names, double) { return names.size(); }

 private:
  int calls_ = 0;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The binding order matters: MethodsKeepTheirOrderTextAndArity reads the entries by position.
    auto bound = registry_.Service(service_, "fake", "Service")
                     .Method("State", &FakeService::State)
                     .Method("Refresh", &FakeService::Refresh)
                     .Method("Uninstall", &FakeService::Uninstall)
                     .Method("Poke", &FakeService::Poke)
                     .Method("Check", &FakeService::Check)
                     .Method("Span", &FakeService::Span)
                     .Method("Count", &FakeService::Count)
                     .Done();
    ASSERT_TRUE(bound) << bound.error().Message();
  }

  errors::Result<json> Call(std::string_view method, json args,
                            context::Context ctx = context::Context::Background()) {
    const Method* m = registry_.Find(MethodID("example.org/q", "fake", "Service", method));
    if (!m) return errors::New("not bound");
    // The adapter indexes args without checking their number, so the count has to be verified
    // before invoke.
    if (args.size() != m->arity) return errors::New("arity");
    auto result = m->invoke(ctx, args);
    if (!result) return result.error();
    // Converts the ordered result to plain json, so the tests compare content and not field order.
    return json(*result);
  }

  Registry registry_{"example.org/q"};
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
};

TEST_F(RegistryTest, MethodsKeepTheirOrderTextAndArity) {
  const auto& methods = registry_.Methods();
  ASSERT_EQ(methods.size(), 7u);
  EXPECT_EQ(methods[0].text, "example.org/q/internal/fake.Service.State");
  EXPECT_EQ(methods[0].arity, 0u);
  EXPECT_EQ(methods[1].arity, 1u) << "the context is not an argument of the page";
  EXPECT_EQ(methods[2].arity, 2u);
  EXPECT_EQ(methods[0].id, FNV1a32(methods[0].text));
}

TEST_F(RegistryTest, ResultsBecomeJSON) {
  auto state = Call("State", json::array());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (json{{"state", "idle"}, {"count", 0}}));

  auto refreshed = Call("Refresh", json::array({"zevko"}));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, (json{{"state", "zevko"}, {"count", 1}}));

  EXPECT_EQ(*Call("Uninstall", json::array({"saxel", true})), json(true));
  EXPECT_EQ(*Call("Poke", json::array()), json(nullptr));
  EXPECT_EQ(*Call("Check", json::array({2})), json(nullptr));
  // (10 - 2) / 2 gives 4; in the next line null decodes to an empty optional, the step falls back
  // to 1 and the result is 8.
  EXPECT_EQ(*Call("Span", json::parse(R"([{"from": 2, "to": 10}, 2])")), json(4));
  EXPECT_EQ(*Call("Span", json::parse(R"([{"from": 2, "to": 10}, null])")), json(8));
  EXPECT_EQ(*Call("Count", json::parse(R"([["a", "b"], 1.5])")), json(2));
}

TEST_F(RegistryTest, MethodFailuresKeepTheirIdentity) {
  auto refused = Call("Refresh", json::array({""}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrRefused));

  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  // The identifier is not empty, so ErrRefused cannot be the cause and the failure must come from
  // the canceled context.
  auto canceled = Call("Refresh", json::array({"zevko"}), ctx);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errors::Is(canceled.error(), context::Canceled)) << "the call's context arrives";

  auto check = Call("Check", json::array({9}));
  ASSERT_FALSE(check);
  EXPECT_TRUE(errors::Is(check.error(), ErrRefused));
}

TEST_F(RegistryTest, ArgumentsAreDecodedStrictly) {
  struct Case {
    const char* name;
    const char* method;
    const char* args;
  };
  // Each row passes as many arguments as its method takes; otherwise Call would stop with its own
  // "arity" error, which is not ErrWrongArguments.
  const Case cases[] = {
      {"text for a flag", "Uninstall", R"(["saxel", "yes"])"},
      {"number for a flag", "Uninstall", R"(["saxel", 1])"},
      {"number for a text", "Refresh", R"([7])"},
      {"null for a text", "Refresh", R"([null])"},
      {"flag for a number", "Check", R"([true])"},
      {"fraction for a whole number", "Check", R"([1.5])"},
      {"negative for an unsigned number", "Check", R"([-1])"},
      {"out of range for a small number", "Check", R"([300])"},
      {"record missing a field", "Span", R"([{"from": 1}, 1])"},
      {"record of the wrong shape", "Span", R"([[1, 2], 1])"},
      {"text in a list of texts", "Count", R"([["a", 2], 1])"},
      {"text for a fraction", "Count", R"([[], "1"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Call(c.method, json::parse(c.args));
    ASSERT_FALSE(result);
    EXPECT_TRUE(errors::Is(result.error(), ErrWrongArguments)) << result.error().Message();
  }
}

TEST(Registry, RefusesTheSameIdentifierTwice) {
  Registry registry("example.org/q");
  auto service = std::make_shared<FakeService>();
  ASSERT_TRUE(registry.Bind(service, "fake", "Service", "State", &FakeService::State));
  auto again = registry.Bind(service, "fake", "Service", "State", &FakeService::State);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrDuplicateMethod));
  EXPECT_EQ(registry.Methods().size(), 1u);

  // Poke is bound, State fails because its identifier is taken, and Check is then skipped, since
  // the binder stops at its first failure. The chain returns a reference to a temporary, so binder
  // must be a copy: with auto& it would refer to a destroyed object by the time Done() runs.
  auto binder = registry.Service(service, "fake", "Service")
                    .Method("Poke", &FakeService::Poke)
                    .Method("State", &FakeService::State)
                    .Method("Check", &FakeService::Check);
  auto done = binder.Done();
  ASSERT_FALSE(done);
  EXPECT_TRUE(errors::Is(done.error(), ErrDuplicateMethod));
}

TEST(Registry, DefaultModulePathIsTheBuilds) {
  Registry registry;
  EXPECT_FALSE(registry.module_path().empty());
}

}  // namespace
}  // namespace bindings
