/*
 * Translates a Fixture to JSON and back, and keeps it as a file in a given folder. WriteFixture
 * serializes through ToJSON and replaces the file atomically; ReadFixture reads with a size limit,
 * parses, and leaves the checking to FixtureFromJSON. Missing keys keep the defaults of the
 * structs, so a file need only name what it changes. Malformed text and unknown child kinds come
 * back as error results.
 */
#include "verbappstandin/fixture.h"

#include "platform/atomicwrite.h"
#include "platform/files.h"
#include "platform/syserror.h"

namespace verbappstandin {

namespace {

// 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
constexpr std::size_t kMaxFixtureBytes = std::size_t{64} << 20;

// The names must stay the exact inverse of KindFrom, or a written fixture would not read back. The
// last return covers a value outside the enum.
std::string_view KindName(Child::Kind kind) {
  switch (kind) {
    case Child::Kind::kStay: return "stay";
    case Child::Kind::kLeaveGroup: return "leave_group";
    case Child::Kind::kNewSession: return "new_session";
  }
  return "stay";
}

// An unknown name is refused instead of falling back to "stay", so a misspelt kind in a fixture
// shows up as an error.
errors::Result<Child::Kind> KindFrom(const std::string& name) {
  if (name == "stay") return Child::Kind::kStay;
  if (name == "leave_group") return Child::Kind::kLeaveGroup;
  if (name == "new_session") return Child::Kind::kNewSession;
  return errors::Errorf("verbappstandin: unknown child kind %q", name);
}

nlohmann::json ChildJSON(const Child& c) {
  return {{"kind", KindName(c.kind)}, {"hold_output", c.holdOutput}, {"double_fork", c.doubleFork},
          {"sleep_ms", c.sleepMs}};
}

nlohmann::json AnswerJSON(const Answer& a) {
  // children starts as an explicit array so that an answer without children is written as [].
  nlohmann::json j = {{"exit", a.exitCode},       {"status", a.statusFields}, {"trailing", a.trailing},
                      {"filler", a.filler},       {"endless", a.endless},     {"sleep_ms", a.sleepMs},
                      {"hang", a.hang},           {"children", nlohmann::json::array()}};
  // Written only when set: a missing key means the verb's own output, while an empty string
  // replaces that output with nothing.
  if (a.output) j["output"] = *a.output;
  for (const auto& c : a.children) j["children"].push_back(ChildJSON(c));
  return j;
}

// Leaves into untouched when the key is missing or null, which is how the struct defaults survive.
// A value that cannot be converted makes get throw; FixtureFromJSON catches that.
template <class T>
void Take(const nlohmann::json& j, const char* key, T& into) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) into = it->get<T>();
}

errors::Result<Answer> AnswerFrom(const nlohmann::json& j) {
  Answer a;
  Take(j, "exit", a.exitCode);
  if (auto it = j.find("output"); it != j.end() && it->is_string()) a.output = it->get<std::string>();
  // Copied whole, including null members, because a null here asks for that key to be removed from
  // the record.
  if (auto it = j.find("status"); it != j.end() && it->is_object()) a.statusFields = *it;
  Take(j, "trailing", a.trailing);
  Take(j, "filler", a.filler);
  Take(j, "endless", a.endless);
  Take(j, "sleep_ms", a.sleepMs);
  Take(j, "hang", a.hang);
  if (auto it = j.find("children"); it != j.end() && it->is_array()) {
    for (const auto& cj : *it) {
      Child c;
      std::string kind = "stay";
      Take(cj, "kind", kind);
      // One bad kind ends the parsing here, and the error travels through FixtureFromJSON to the
      // caller, so the whole fixture is refused.
      c.kind = TRY(KindFrom(kind));
      Take(cj, "hold_output", c.holdOutput);
      Take(cj, "double_fork", c.doubleFork);
      Take(cj, "sleep_ms", c.sleepMs);
      a.children.push_back(c);
    }
  }
  return a;
}

}  // namespace

nlohmann::json ToJSON(const Fixture& fixture) {
  nlohmann::json j = {{"version", fixture.version},
                      {"storage_location", fixture.storageLocation},
                      {"verbs", nlohmann::json::object()}};
  for (const auto& [verb, answer] : fixture.verbs) j["verbs"][verb] = AnswerJSON(answer);
  return j;
}

// Type errors thrown by nlohmann inside Take become an error result here, while errors from
// AnswerFrom pass through TRY unchanged. Unknown top-level keys are ignored.
errors::Result<Fixture> FixtureFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return errors::New("verbappstandin: the fixture is not a JSON object");
  try {
    Fixture f;
    Take(j, "version", f.version);
    Take(j, "storage_location", f.storageLocation);
    if (auto it = j.find("verbs"); it != j.end() && it->is_object()) {
      for (const auto& [verb, aj] : it->items()) f.verbs[verb] = TRY(AnswerFrom(aj));
    }
    return f;
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("verbappstandin: bad fixture: %s", e.what());
  }
}

errors::Result<void> WriteFixture(const std::filesystem::path& folder, const Fixture& fixture) {
  platform::AtomicWriteOptions options;
  options.mode = 0644;
  return platform::WriteFileAtomic(folder / kFixtureFile, ToJSON(fixture).dump(2) + "\n", options);
}

errors::Result<Fixture> ReadFixture(const std::filesystem::path& folder) {
  auto fd = platform::OpenNoFollow(folder / kFixtureFile);
  if (!fd) {
    if (errors::Is(fd.error(), platform::ErrNotExist)) return Fixture{};
    return fd.error();
  }
  auto text = TRY(platform::ReadAll(fd->get(), kMaxFixtureBytes));
  // Parsing runs without exceptions, so invalid text, an empty file included, is seen as a
  // discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return errors::New("verbappstandin: the fixture is not valid JSON");
  return FixtureFromJSON(j);
}

}  // namespace verbappstandin
