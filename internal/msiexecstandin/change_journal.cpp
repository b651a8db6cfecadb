// The journal's bytes, and whether a journal names only what our changes
// name. Product and service records travel in their own exact bytes, so
// they come back as the machine state holds them.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "msiexecstandin/change.h"
#include "msiexecstandin/change_steps.h"
#include "msiexecstandin/layout.h"
#include "platform/installerstate.h"
#include "seam/strictjson/decode.h"
#include "seam/strictjson/strictjson.h"

namespace msiexecstandin::detail {

namespace {

namespace sj = seam::strictjson;

// EncodeChange writes these two words and ParseChange compares against them, so a journal already
// on disk is refused if either spelling changes.
constexpr std::string_view kSwitching = "switching";
constexpr std::string_view kCommitted = "committed";

// Hands each string of the array under key to parse, which turns a record's own encoding back into
// a Record. A missing key is an error and not an empty list, since EncodeChange writes each array
// even when it holds nothing. One item that fails to parse fails the whole list.
template <class Record, class Json, class Parse>
errors::Result<std::vector<Record>> records(const Json& journal, std::string_view key, Parse parse) {
  std::vector<Record> out;
  const auto* list = sj::Member(journal, key);
  if (list == nullptr) return errors::Errorf("%w: %s", sj::ErrType, std::string(key));
  TRY(sj::ExpectArray(*list, key));
  for (const auto& item : *list) out.push_back(TRY(parse(TRY(sj::AsString(item, key)))));
  return out;
}

}  // namespace

// Every key is written whatever the change holds, because ParseChange takes a missing one for
// damage. A key added here must be added to its key lists too.
errors::Result<std::string> EncodeChange(const Change& change) {
  nlohmann::ordered_json j;
  j["phase"] = change.phase == Change::Phase::kCommitted ? kCommitted : kSwitching;
  j["programFiles"] = change.programFiles;
  j["staging"] = change.staging;
  j["switches"] = nlohmann::ordered_json::array();
  for (const auto& s : change.switches) {
    nlohmann::ordered_json one;
    one["location"] = s.location;
    one["tree"] = s.tree;
    // Device and inode name the staged tree itself, wherever a rename has put it.
    // change_switch.cpp compares them with what stands at the location to tell whether a switch
    // was already done.
    one["treeDevice"] = static_cast<std::uint64_t>(s.treeId.dev);
    one["treeInode"] = static_cast<std::uint64_t>(s.treeId.ino);
    j["switches"].push_back(std::move(one));
  }
  // A change without a new product, such as a removal, is written as an empty string, and
  // ParseChange leaves product unset for it.
  j["product"] = change.product ? platform::EncodeInstalledProduct(*change.product) : std::string();
  j["replaced"] = nlohmann::ordered_json::array();
  for (const auto& p : change.replaced) j["replaced"].push_back(platform::EncodeInstalledProduct(p));
  j["services"] = nlohmann::ordered_json::array();
  for (const auto& s : change.services) j["services"].push_back(platform::EncodeServiceRecord(s));
  j["previous"] = nlohmann::ordered_json::array();
  for (const auto& s : change.previous) j["previous"].push_back(platform::EncodeServiceRecord(s));
  // The strict handler throws on a string that is not valid UTF-8, which a Linux path may be. The
  // throw becomes an error here, so no altered path reaches the journal.
  try {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict) + "\n";
  } catch (const std::exception& e) {
    return errors::Errorf("journal of the change: %s", e.what());
  }
}

// Undoes EncodeChange and judges the form only. The paths it returns are unchecked, so
// CheckJournalPaths has to pass before a step acts on them, as stoppedChange does.
errors::Result<Change> ParseChange(std::string_view bytes) {
  // The reading sits in a lambda so that each early return inside it ends up at the one place
  // below that adds the journal's context to the error.
  auto read = [&]() -> errors::Result<Change> {
    auto doc = TRY(sj::Read(bytes));
    const auto& v = doc.value;
    TRY(sj::ExpectObject(v, "journal"));
    TRY(sj::OnlyKeys(v, {"phase", "programFiles", "staging", "switches", "product", "replaced", "services", "previous"}));
    Change c;
    auto phase = TRY(sj::String(v, "phase"));
    // The phase decides whether RecoverChange finishes or undoes the change, so an unknown word is
    // refused and not given a default.
    if (phase == kCommitted)
      c.phase = Change::Phase::kCommitted;
    else if (phase == kSwitching)
      c.phase = Change::Phase::kSwitching;
    else
      return errors::Errorf("unknown phase %q", phase);
    c.programFiles = TRY(sj::String(v, "programFiles"));
    c.staging = TRY(sj::String(v, "staging"));
    const auto* switches = sj::Member(v, "switches");
    if (switches == nullptr) return errors::Errorf("%w: switches", sj::ErrType);
    TRY(sj::ExpectArray(*switches, "switches"));
    for (const auto& item : *switches) {
      TRY(sj::ExpectObject(item, "switches"));
      TRY(sj::OnlyKeys(item, {"location", "tree", "treeDevice", "treeInode"}));
      Switch s;
      s.location = TRY(sj::String(item, "location"));
      s.tree = TRY(sj::String(item, "tree"));
      s.treeId.dev = static_cast<dev_t>(TRY(sj::Uint64(item, "treeDevice")));
      s.treeId.ino = static_cast<ino_t>(TRY(sj::Uint64(item, "treeInode")));
      c.switches.push_back(std::move(s));
    }
    auto product = TRY(sj::String(v, "product"));
    if (!product.empty()) c.product = TRY(platform::ParseInstalledProduct(product));
    c.replaced = TRY(records<platform::InstalledProduct>(v, "replaced", platform::ParseInstalledProduct));
    c.services = TRY(records<platform::ServiceRecord>(v, "services", platform::ParseServiceRecord));
    c.previous = TRY(records<platform::ServiceRecord>(v, "previous", platform::ParseServiceRecord));
    return c;
  };
  auto change = read();
  if (!change) return errors::Errorf("journal of the change is unreadable: %v", change.error());
  return change;
}


namespace {

namespace fs = std::filesystem;

// Written as the installer writes its own paths: absolute, without ".",
// ".." or an empty component.
bool plainPath(const fs::path& path) {
  // "/opt/./a" differs from its normal form "/opt/a" and is refused. "/opt/a/" is its own normal
  // form, so the empty file name has to give it away.
  if (!path.is_absolute() || path.lexically_normal() != path || path.filename().empty()) return false;
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

}  // namespace

// Encoding comes first: a change that cannot be encoded returns its error before the journal is
// touched.
errors::Result<void> WriteJournal(const Change& change) {
  return platform::WriteInstallerJournal(TRY(EncodeChange(change)));
}

// A journal names only what this installer's own changes name: the
// staging folder of a run, directly in the current Program Files, the
// staged tree at the install folder's place in it, and an install folder
// and files below Program Files outside any staging folder. A journal
// naming anything else is not one of ours, and what it names is never
// touched.
errors::Result<void> CheckJournalPaths(const Change& c, const fs::path& programFiles) {
  if (c.programFiles != programFiles.native()) {
    return errors::Errorf("it names another Program Files, %s", c.programFiles);
  }
  // The first component below Program Files decides. With /opt as Program Files,
  // /opt/Ostrevale/Zevko/one.txt gives "Ostrevale" and passes, while a path whose first component
  // starts with kStagingPrefix is refused.
  auto installed = [&](const std::string& path) {
    if (!plainPath(path) || !IsBelow(path, programFiles)) return false;
    return !fs::path(path).lexically_relative(programFiles).begin()->native().starts_with(kStagingPrefix);
  };
  const fs::path staging(c.staging);
  if (!c.staging.empty() && (!plainPath(staging) || staging.parent_path() != programFiles ||
                             !staging.filename().native().starts_with(kStagingPrefix))) {
    return errors::Errorf("its staging folder %s is none of the installer's", c.staging);
  }
  // With an empty staging folder the tree expected below would come out as a relative path, so
  // this case is refused first, with its own reason.
  if (!c.switches.empty() && c.staging.empty()) return errors::New("it switches folders without a staging folder");
  for (const auto& sw : c.switches) {
    if (!installed(sw.location)) return errors::Errorf("its install folder %s is not below Program Files", sw.location);
    // For the location /opt/Ostrevale/Zevko and a staging folder /opt/S, the one tree accepted is
    // /opt/S/Ostrevale/Zevko.
    if (sw.tree != (staging / fs::path(sw.location).lexically_relative(programFiles)).native()) {
      return errors::Errorf("its staged tree %s is not the install folder's place in its staging", sw.tree);
    }
    // Each pair is looked at from both sides, so a nested folder is found whichever is listed
    // first. Comparing addresses skips only the entry itself, so the same location listed twice
    // still counts as an overlap. SwitchIn renames whole folders, and moving an outer one would
    // carry the inner one along.
    for (const auto& other : c.switches) {
      if (&other != &sw && (other.location == sw.location || IsBelow(other.location, sw.location))) {
        return errors::Errorf("its install folders %s and %s overlap", sw.location, other.location);
      }
    }
  }
  // Files of replaced products become the sources and targets of renames in change_switch.cpp, so
  // they are held to the same rule as the install folders.
  std::vector<const platform::InstalledProduct*> products;
  if (c.product) products.push_back(&*c.product);
  for (const auto& p : c.replaced) products.push_back(&p);
  for (const auto* p : products) {
    for (const auto& file : p->files) {
      if (!installed(file)) return errors::Errorf("it names the file %s, not below Program Files", file);
    }
  }
  return errors::Ok();
}

}  // namespace msiexecstandin::detail
