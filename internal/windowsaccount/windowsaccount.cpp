/*
 * Turns the account name of a service into the form the account lookup takes. The text is trimmed
 * first; the computer name is asked for only when the leading dot and backslash are there and a
 * single, non-empty name follows them.
 */
#include "windowsaccount/windowsaccount.h"

namespace windowsaccount {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kLocalPrefix = ".\\";

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

errors::Result<std::string> LookupNameWithComputer(std::string_view account, const ComputerNameFunc& computer_name) {
  std::string_view name = trim(account);
  if (!name.starts_with(kLocalPrefix)) return std::string(name);
  std::string_view rest = name.substr(kLocalPrefix.size());
  if (rest.empty()) return ErrLocalNameEmpty;
  // A further backslash means that a domain is already given: ".\CORP\alice" gives "CORP\alice"
  // and computer_name is not called.
  if (rest.find('\\') != std::string_view::npos) return std::string(rest);
  if (!computer_name) return errors::New("resolve local computer name: no computer name source");
  auto computer = computer_name();
  if (!computer) return errors::Errorf("resolve local computer name: %w", computer.error());
  if (computer->empty()) return errors::New("resolve local computer name: empty name");
  return *computer + "\\" + std::string(rest);
}

}  // namespace windowsaccount
