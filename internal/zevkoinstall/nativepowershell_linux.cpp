/*
 * Answers the package verification commands natively instead of starting PowerShell.
 * RunPowerShellNatively checks the argument list, DecodeCommand turns the encoded value into text,
 * and ParseCommand splits that text into a known script and its arguments. The script then selects
 * the check: Verify serves the two scripts of this package, VerifyUpdaterPackage the updater's.
 * The argument count settled in ParseCommand is what lets the later code index the arguments
 * without checking again. Refusals are made by Thrown, while an ended context returns its own
 * error.
 */
#include <optional>

#include "installer/windows_installer.h"
#include "seam/crypto/encoding.h"
#include "seam/strictjson/utf8.h"
#include "zevkoinstall/nativepowershell.h"
#include "zevkoinstall/verification.h"

namespace zevkoinstall {

namespace {

// These pieces must match the text that encodePowerShellInvocation builds, byte for byte. For the
// arguments "a" and "b" that is the head, then the opening, YQ==, the closing, a comma, the
// opening, Yg==, the closing, then ")", a newline, the script and the splat.
constexpr std::string_view kHead = "$ProgressPreference = 'SilentlyContinue'\n$__quorvantideArgs = @(";
constexpr std::string_view kArgOpen = "[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";
constexpr std::string_view kArgClose = "'))";
constexpr std::string_view kSplat = " @__quorvantideArgs";

// The text becomes the message and ExitError the type, so a caller can tell a refusal with exit
// code 1 from an ended context.
errors::Error Thrown(std::string_view text) { return errors::Typed(ExitError{1}, std::string(text)); }

// The command text of an "-EncodedCommand" value; nullopt unless it is
// Base64 of whole UTF-16LE code units with every surrogate paired.
std::optional<std::string> DecodeCommand(std::string_view encoded) {
  auto bytes = seam::crypto::DecodeBase64(encoded);
  if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < bytes->size(); i += 2) {
    // The low byte comes first. The casts to unsigned char keep a byte of 0x80 or more from being
    // sign-extended into the upper bits.
    char32_t unit = static_cast<unsigned char>((*bytes)[i]) | (static_cast<unsigned char>((*bytes)[i + 1]) << 8);
    // A low surrogate met here has no high one before it, because a valid pair is consumed whole
    // below.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes->size()) return std::nullopt;
      char32_t low = static_cast<unsigned char>((*bytes)[i + 2]) | (static_cast<unsigned char>((*bytes)[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Joins the pair into one code point: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The extra step of i then skips the low half.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    seam::strictjson::utf8::Append(text, unit);
  }
  return text;
}

struct Command {
  std::string_view script;
  std::vector<std::string> args;
};

// The script and its arguments, when text is exactly what
// encodePowerShellInvocation builds for one of our scripts.
std::optional<Command> ParseCommand(std::string_view text) {
  if (!text.starts_with(kHead)) return std::nullopt;
  text.remove_prefix(kHead.size());
  Command command;
  while (text.starts_with(kArgOpen)) {
    text.remove_prefix(kArgOpen.size());
    // Base64 contains no quote, so the first match is the end of this argument.
    auto end = text.find(kArgClose);
    if (end == std::string_view::npos) return std::nullopt;
    auto arg = seam::crypto::DecodeBase64(text.substr(0, end));
    if (!arg) return std::nullopt;
    command.args.push_back(std::move(*arg));
    text.remove_prefix(end + kArgClose.size());
    // A comma promises another argument, so a trailing one is refused.
    if (text.starts_with(",")) {
      text.remove_prefix(1);
      if (!text.starts_with(kArgOpen)) return std::nullopt;
    }
  }
  if (!text.starts_with(")\n") || !text.ends_with(kSplat)) return std::nullopt;
  text.remove_prefix(2);
  text.remove_suffix(kSplat.size());
  // Both the text and the number of arguments must fit. The callers rely on this count when they
  // read a[0] up to a[5].
  for (auto [script, count] : {std::pair{ZevkoVerificationScript(), 3u}, std::pair{AppVerificationScript(), 6u},
                               std::pair{updaterinstall::MsiVerificationScript(), 4u}}) {
    if (text == script && command.args.size() == count) {
      command.script = script;
      return command;
    }
  }
  return std::nullopt;
}

// Folds ASCII letters only and ignores the locale; other bytes must be equal as they are.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What Verify compares the package with. The defaults let a caller name just the fields its script
// uses; upgradeCode counts only when checkUpgradeCode is set.
struct Expected {
  std::string path{}, version{}, publisher{}, product{}, manufacturer{}, upgradeCode{};
  bool checkUpgradeCode = false;
  std::string_view marker{};
};

// The checks of the scripts, step by step, with their thrown texts.
errors::Result<std::string> Verify(const context::Context& ctx, const Expected& want, const PackageTrust& trust) {
  auto signature = msipackage::ReadSignature(ctx, want.path, trust);
  if (!signature) {
    // A read that failed because the context ended must return the context's error, not a verdict
    // on the signature.
    if (auto ended = ctx.Err(); !ended) return ended.error();
    return Thrown("invalid signature");
  }
  if (signature->status != msipackage::SignatureStatus::kValid) return Thrown("invalid signature");
  if (!signature->hasSigner) return Thrown("missing signer");
  if (signature->signerSimpleName != want.publisher) return Thrown("wrong publisher");
  if (!signature->hasTimeStamper) return Thrown("missing timestamp");

  // One open of the database for every property, as the script's one
  // OpenDatabase call.
  auto db = msipackage::Database::Open(want.path);
  if (!db) return Thrown("the package database cannot be opened");
  // A failed read and an absent property stay apart: the first ends the check with the database
  // text, the second gives nullopt, which equals no wanted string and so ends as, say, "wrong
  // product".
  auto property = [&](std::string_view name) -> errors::Result<std::optional<std::string>> {
    auto value = db->Property(name);
    if (!value) return Thrown("the package database cannot be opened");
    return value;
  };
  auto product = TRY(property("ProductName"));
  if (product != want.product) return Thrown("wrong product");
  auto manufacturer = TRY(property("Manufacturer"));
  if (manufacturer != want.manufacturer) return Thrown("wrong manufacturer");
  if (want.checkUpgradeCode) {
    auto upgrade = TRY(property("UpgradeCode"));
    if (!upgrade || !EqualIgnoringCase(*upgrade, want.upgradeCode)) return Thrown("wrong upgrade code");
  }
  auto version = TRY(property("ProductVersion"));
  if (version != want.version) return Thrown("wrong version");
  return std::string(want.marker) + "\r\n";
}

// The updater's check of its own package: no time stamp is asked; the
// product name is fixed, the template must begin "x64;" in any letter case
// and every row of the Upgrade table must carry the expected code.
errors::Result<std::string> VerifyUpdaterPackage(const context::Context& ctx, const std::vector<std::string>& a,
                                                 const PackageTrust& trust) {
  // The arguments are, in order, the path, the version, the publisher and the upgrade code;
  // ParseCommand has made sure there are four.
  const std::string& path = a[0];
  auto signature = msipackage::ReadSignature(ctx, path, trust);
  if (!signature) {
    if (auto ended = ctx.Err(); !ended) return ended.error();
    return Thrown("invalid signature");
  }
  if (signature->status != msipackage::SignatureStatus::kValid) return Thrown("invalid signature");
  if (!signature->hasSigner) return Thrown("missing signer");
  if (signature->signerSimpleName != a[2]) return Thrown("wrong publisher");
  auto db = msipackage::Database::Open(path);
  if (!db) return Thrown("the package database cannot be opened");
  auto product = db->Property("ProductName");
  if (!product) return Thrown("the package database cannot be opened");
  if (*product != updaterinstall::kExpectedProductName) return Thrown("wrong product");
  auto version = db->Property("ProductVersion");
  if (!version) return Thrown("the package database cannot be opened");
  if (*version != a[1]) return Thrown("wrong version");
  auto templateText = db->Template();
  // "X64;1033" passes, since its first four characters match without regard to case. "x64" alone
  // does not, because the lengths differ; substr merely returns less for a short text.
  if (!templateText || !EqualIgnoringCase(std::string_view(*templateText).substr(0, 4), "x64;")) {
    return Thrown("wrong architecture");
  }
  auto codes = db->UpgradeCodes();
  // Without the test for an empty table the loop below would have nothing to refuse and the
  // package would pass.
  if (!codes || codes->empty()) return Thrown("wrong upgrade code");
  for (const auto& code : *codes) {
    if (code != a[3]) return Thrown("wrong upgrade code");
  }
  return std::string(updaterinstall::kVerifiedMarker) + "\r\n";
}

}  // namespace

// When the system path cannot be determined, no program matches.
bool IsSystemPowerShell(const std::string& program) {
  auto path = systemPowerShellPath();
  return path && path->string() == program;
}

errors::Result<std::string> RunPowerShellNatively(const context::Context& ctx, const std::vector<std::string>& args,
                                                  const PackageTrust& trust) {
  // Comes first so that an ended context is reported as such even when the arguments are wrong as
  // well.
  TRY(ctx.Err());
  if (args.size() != 5 || args[0] != "-NoLogo" || args[1] != "-NoProfile" || args[2] != "-NonInteractive" ||
      args[3] != "-EncodedCommand") {
    return Thrown("powershell: this machine runs only the package verification command");
  }
  auto text = DecodeCommand(args[4]);
  auto command = text ? ParseCommand(*text) : std::nullopt;
  if (!command) return Thrown("powershell: this machine runs only the package verification scripts");
  const auto& a = command->args;
  if (command->script == updaterinstall::MsiVerificationScript()) return VerifyUpdaterPackage(ctx, a, trust);
  if (command->script == ZevkoVerificationScript()) {
    return Verify(ctx,
                  {.path = a[0],
                   .version = a[1],
                   .publisher = a[2],
                   .product = std::string(kZevkoProductName),
                   .manufacturer = std::string(kZevkoManufacturer),
                   .marker = kZevkoVerifiedMarker},
                  trust);
  }
  // ParseCommand accepts three scripts and two are handled above, so this is the app script with
  // its six arguments. An empty sixth one turns the upgrade code check off.
  return Verify(ctx,
                {.path = a[0],
                 .version = a[1],
                 .publisher = a[2],
                 .product = a[3],
                 .manufacturer = a[4],
                 .upgradeCode = a[5],
                 .checkUpgradeCode = !a[5].empty(),
                 .marker = kAppVerifiedMarker},
                trust);
}

std::optional<std::string> decodePowerShellCommand(std::string_view encoded) { return DecodeCommand(encoded); }

}  // namespace zevkoinstall
