/*
 * Builds Runners and turns the verbs into typed calls. New settles the entry point and verifier
 * once; afterwards each verb method picks its time limit, hands verb and arguments to run, and
 * judges the output that comes back. VerifyVersion builds on Version and compares through
 * VersionMatches. Errors from run pass through TRY unchanged, so the methods add only errors about
 * the answer or the arguments.
 */
#include "verbapp/runner.h"

#include <cstdint>

namespace verbapp {

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

// Returns a view into text, so it must not outlive it; text of white space alone gives an empty
// view. For " 1.2\n" first is 1 and last is 3, which keeps three characters.
std::string_view Trim(std::string_view text) {
  auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// Zero or a negative limit counts as not set.
context::Duration LimitOr(context::Duration given, context::Duration fallback) {
  return given > context::Duration::zero() ? given : fallback;
}

}  // namespace

errors::Result<Runner> New(const appdescriptor::Descriptor& descriptor, Options options) {
  if (descriptor.LifecycleKind != appdescriptor::LifecycleVerbsV1) {
    return errors::Errorf("%w: %s is not a verbs-v1 app", ErrUnsupported, descriptor.AppID);
  }
  // An explicit path skips the descriptor's resolution and any error it could give.
  std::filesystem::path entryPoint = options.EntryPoint;
  if (entryPoint.empty()) entryPoint = TRY(descriptor.Windows.ResolveEntryPoint());
  auto verifier = options.Verifier ? std::move(options.Verifier) : NewProgramVerifier();
  return Runner(descriptor, std::move(entryPoint), std::move(verifier));
}

bool VersionMatches(std::string_view reported, std::string_view expected) {
  auto normal = [](std::string_view text) {
    text = Trim(text);
    if (text.starts_with('v')) text.remove_prefix(1);
    return text;
  };
  auto a = normal(reported);
  // Rejecting an empty text stops "v" from matching "". Only one "v" is dropped: "vv1" becomes
  // "v1", while an expected "v1" becomes "1", so they differ.
  return !a.empty() && a == normal(expected);
}

std::string DurationText(context::Duration d) {
  if (d == context::Duration::zero()) return "0s";
  std::string sign = d < context::Duration::zero() ? "-" : "";
  auto n = static_cast<std::uint64_t>(d < context::Duration::zero() ? -d.count() : d.count());
  auto fraction = [](std::uint64_t value, std::uint64_t unit) {
    std::string text = std::to_string(value / unit);
    // Adding unit keeps the leading zeros of the remainder. For 1.005 s the sum is 1005000000;
    // dropping its first digit leaves "005000000", and trimming zeros gives "005".
    std::string rest = std::to_string(unit + value % unit).substr(1);
    while (!rest.empty() && rest.back() == '0') rest.pop_back();
    return rest.empty() ? text : text + "." + rest;
  };
  constexpr std::uint64_t kSecond = 1000000000;
  if (n < 1000) return sign + std::to_string(n) + "ns";
  if (n < 1000000) return sign + fraction(n, 1000) + "\u00b5s";
  if (n < kSecond) return sign + fraction(n, 1000000) + "ms";
  std::uint64_t hours = n / (3600 * kSecond);
  std::uint64_t minutes = n / (60 * kSecond) % 60;
  // Hours and minutes are whole, so only the seconds carry a fraction: 3600 s gives 1, 0 and "0s",
  // joined as "1h0m0s".
  std::string seconds = fraction(n % (60 * kSecond), kSecond) + "s";
  if (hours > 0) return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + seconds;
  return sign + seconds;
}

errors::Result<std::string> Runner::Version(const context::Context& ctx) const {
  auto out = TRY(run(ctx, "version", {}, LimitOr(descriptor_.Timeouts.Version, appdescriptor::VerbTimeouts.Version),
                     maxVersionBytes));
  // The verb exited with 0; the cut output is what is refused, as a shortened version could look
  // like a real one.
  if (out.overflow) return verbError("version", Outcome::kFailed, 0, errors::New("version output is too long"));
  return std::string(Trim(out.bytes));
}

errors::Result<void> Runner::VerifyVersion(const context::Context& ctx, std::string_view expected) const {
  auto reported = TRY(Version(ctx));
  if (!VersionMatches(reported, expected)) {
    return errors::Errorf("%w: %s reports %q, want %q", ErrVersionMismatch, descriptor_.AppID, reported, expected);
  }
  return errors::Ok();
}

errors::Result<void> Runner::UpdatePreflight(const context::Context& ctx, std::string_view version) const {
  // Beyond space, tab, CR and LF: a NUL would cut the argument short
  // silently, and no other control character belongs in a version.
  bool refused = version.empty() || version.starts_with('-');
  // Unsigned, because bytes from 0x80 up could be negative as plain char and would then be refused
  // as below 0x20.
  for (unsigned char c : version) refused = refused || c == ' ' || c < 0x20 || c == 0x7f;
  if (refused) return errors::Errorf("verbapp: invalid update version %q", version);
  TRY(run(ctx, "update", {"--to", std::string(version)},
          LimitOr(descriptor_.Timeouts.UpdatePreflight, appdescriptor::VerbTimeouts.UpdatePreflight), 0));
  return errors::Ok();
}

errors::Result<void> Runner::Uninstall(const context::Context& ctx, bool purge) const {
  std::vector<std::string> args;
  if (purge) args.push_back("--purge");
  auto out = TRY(run(ctx, "uninstall", args,
                     LimitOr(descriptor_.Timeouts.Uninstall, appdescriptor::VerbTimeouts.Uninstall), maxUninstallBytes));
  // Reached only after an exit of 0, so this error does not mean that nothing was uninstalled.
  if (out.overflow) return verbError("uninstall", Outcome::kFailed, 0, errors::New("output is too long"));
  return errors::Ok();
}

}  // namespace verbapp
