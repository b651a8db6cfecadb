/*
 * Turns one typed line into one console reply, by splitting it into words and choosing a handler
 * from the command word and the number of arguments. Commands for the machine's own products go to
 * the machine run, while those for quorvantide go to a separate, optional program channel, so
 * handlers test that pointer before using it. Failures become reply text rather than errors passed
 * to the caller. The version last published on the program channel is remembered between calls,
 * and later publish, hold and status commands build on it.
 */
#include "console.h"

#include <sstream>
#include <string_view>
#include <vector>

#include "platform/installerstate.h"
#include "platform/services.h"

namespace windowtestbed {
namespace {

// Returned as it stands, without passing through Line, so each row carries its own "run: " prefix
// and line break. A command added to Answer needs a row here too.
constexpr std::string_view kHelp =
    "run: help                         lists these commands\n"
    "run: publish PRODUCT [VERSION]    publishes the next release (zevko, saxel, corvinel or quorvantide)\n"
    "run: hold [PRODUCT]               holds the downloads of what is offered, so that progress can be watched\n"
    "run: let-go                       lets held downloads go on\n"
    "run: stop-node                    stops the Zevko service, as if its node went away\n"
    "run: start-node                   starts the Zevko service again\n"
    "run: status                       says what is installed, what runs and what is offered\n"
    "run: (Ctrl-C or closing the window ends the run)\n";

// Leaves out quorvantide, which Publish and Hold handle before they consult this list.
constexpr std::string_view kProducts[] = {"zevko", "saxel", "corvinel"};

std::string Line(const std::string& text) { return "run: " + text + "\n"; }

bool MachineProduct(const std::string& product) {
  for (auto known : kProducts) {
    if (product == known) return true;
  }
  return false;
}

// The machine's answer to one of its own commands, as a console line.
std::string Relayed(installmachine::MachineRun& run, const std::string& command) {
  const std::string answer = run.Answer(command);
  // The prefix marks a failure for programs; the user sees only the reason, so "error no node"
  // would read "run: no node".
  return Line(answer.starts_with("error ") ? answer.substr(std::string_view("error ").size()) : answer);
}

}  // namespace

std::string Console::Answer(const std::string& line) {
  std::istringstream words(line);
  std::string command, first, second, extra;
  // A failed extraction leaves its string empty, so testing the first unwanted word is enough to
  // reject surplus arguments: "status now" sets first and falls through to the unknown-command
  // line, as "publish zevko 2.0.0 now" does through extra.
  words >> command >> first >> second >> extra;
  // Also true for a line of nothing but blanks.
  if (command.empty()) return {};
  if (command == "help" && first.empty()) return std::string(kHelp);
  if (command == "publish" && !first.empty() && extra.empty()) return Publish(first, second);
  if (command == "hold" && second.empty()) return Hold(first);
  if (command == "let-go" && first.empty()) {
    std::string answer = Relayed(run_, "let-go");
    // Lets go the program channel's downloads as well; its reply is dropped, so the user reads the
    // machine's answer alone.
    if (program_ != nullptr) (void)program_->Answer("restore-program-releases");
    return answer;
  }
  if ((command == "stop-node" || command == "start-node") && first.empty()) return Relayed(run_, command);
  if (command == "status" && first.empty()) return Status();
  return Line("unknown command \"" + line + "\"; help lists the commands");
}

std::string Console::Publish(const std::string& product, const std::string& version) {
  if (product == "quorvantide") {
    if (program_ == nullptr) return Line("this run has no channel of the program's own");
    // Counts from the last version offered, not the installed one, so repeated publishing moves
    // on: with 0.2.0 offered, the next is 0.3.0.
    const std::string next = version.empty() ? installmachine::NextMinorVersion(programOffered_) : version;
    // A version's package is built and signed the first time it is
    // published, which takes a while.
    if (say_) say_(Line("building and signing the package of quorvantide " + next));
    const auto answer = program_->Answer("publish-program " + next);
    if (!answer || answer->starts_with("error ")) {
      return Line("cannot publish quorvantide " + next + ": " + answer.value_or(""));
    }
    // Set only after the channel accepted the version, so a failed publish leaves the next default
    // and the version Hold names unchanged.
    programOffered_ = next;
    return Line("published quorvantide " + next);
  }
  if (!MachineProduct(product)) return Line("publish: " + product + " is none of zevko, saxel, corvinel, quorvantide");
  auto published = run_.releases().PublishNext(product, version, run_.machine().ZevkoFolder());
  if (!published) return Line("cannot publish " + product + ": " + published.error().Message());
  return Line("published " + product + " " + published->version + " (generation " +
              std::to_string(published->generation) + ")");
}

std::string Console::Hold(const std::string& product) {
  if (product == "quorvantide") {
    if (program_ == nullptr) return Line("this run has no channel of the program's own");
    const auto answer = program_->Answer("hold-program " + programOffered_);
    return Line(answer && !answer->starts_with("error ") ? "holding the download of quorvantide " + programOffered_
                                                         : "cannot hold quorvantide: " + answer.value_or(""));
  }
  if (!product.empty() && !MachineProduct(product)) {
    return Line("hold: " + product + " is none of zevko, saxel, corvinel, quorvantide");
  }
  std::vector<std::string> held;
  for (const auto& [name, offer] : run_.releases().offers()) {
    if (!product.empty() && name != product) continue;
    // The first failure ends the command; products held earlier in the loop stay held, though the
    // reply gives only the error.
    if (auto ok = run_.releases().HoldPackage(offer.version, name); !ok) return Line(ok.error().Message());
    held.push_back(name + " " + offer.version);
  }
  // A bare "hold" covers the program's channel too. If that channel refuses, quorvantide is simply
  // missing from the list and the other holds stand.
  if (product.empty() && program_ != nullptr) {
    if (const auto answer = program_->Answer("hold-program " + programOffered_); answer && !answer->starts_with("error ")) {
      held.push_back("quorvantide " + programOffered_);
    }
  }
  std::string list;
  for (const auto& h : held) list += (list.empty() ? "" : ", ") + h;
  return Line("holding the downloads of " + list + " (let-go lets them go on)");
}

std::string Console::Status() {
  std::string answer;
  auto products = platform::InstalledProducts();
  // A failed query fills this one line, and the remaining lines are still reported.
  if (!products) {
    answer += Line("installed: unknown (" + products.error().Message() + ")");
  } else {
    std::string list;
    for (const auto& p : *products) list += (list.empty() ? "" : ", ") + p.productName + " " + p.version;
    answer += Line("installed: " + (list.empty() ? std::string("nothing") : list));
  }
  // Running only while the service's own process listens on its pipe.
  auto node = platform::ReadServiceRecord(platform::kZevkoServiceName);
  if (!node) {
    answer += Line("zevko service: not registered");
  } else if (node->state != platform::kServiceRunning || node->process_id == 0) {
    // A registered record without a running state or a process id counts as stopped, and the pipe
    // is not asked.
    answer += Line("zevko service: stopped");
  } else if (auto listening = installmachine::ZevkoNodeListening(); listening) {
    // The number shown comes from the pipe check, not from the service record.
    answer += Line("zevko service: running (process " + std::to_string(*listening) + ")");
  } else {
    answer += Line("zevko service: not running: " + listening.error().Message());
  }
  const auto programFiles = run_.machine().ProgramFiles();
  std::string running;
  for (const auto& r : run_.RunningInstalledPrograms()) {
    // Shown relative to the program files folder to keep the machine's long root path out of the
    // line.
    running += (running.empty() ? "" : ", ") + r.program.lexically_relative(programFiles).string() + " (process " +
               std::to_string(r.pid) + ")";
  }
  answer += Line("running: " + (running.empty() ? std::string("nothing") : running));
  std::string offered;
  for (const auto& [name, offer] : run_.releases().offers()) {
    offered += (offered.empty() ? "" : ", ") + name + " " + offer.version;
  }
  if (program_ != nullptr) offered += ", quorvantide " + programOffered_;
  answer += Line("offered: " + offered);
  return answer;
}

}  // namespace windowtestbed
