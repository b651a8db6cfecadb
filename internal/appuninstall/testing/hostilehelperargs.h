// Command lines that reach the elevated helper from anywhere else, with
// what parsing them must say: each is refused, none as a refused purge.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace appuninstall::testing {

// Supplies rows for a test of the helper's argument parser: an argument list and the refusal it
// must meet. HostileHelperArgs builds the table, using HexOf to encode locations the way the
// helper expects them, so that a row can be wrong in its path while its hex is well formed. Rows
// marked notRemovable leave the message empty and are judged by the sentinel alone.
struct HostileHelperArgsCase {
  const char* name;
  // The arguments after the mode word.
  std::vector<std::string> args;
  // Refused as no removable app (ErrNotRemovable).
  bool notRemovable;
  // The exact message; empty when only the sentinel is asked for.
  std::string message;
};

inline std::string HexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned so that the shift gives an index from 0 to 15: 0xff becomes
  // "ff", where a negative char would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::vector<HostileHelperArgsCase> HostileHelperArgs() {
  const std::string saxelOnly = "appuninstall: the helper accepts only an app id, then purge and one protected "
                                "location per key";
  const std::string notHex = "appuninstall: a protected location is not lower-case hex";
  const std::string notAbsolute = "appuninstall: a protected location is not an absolute path";
  const std::string location = HexOf("/srv/backups");  // 2f7372762f6261636b757073
  // Rows run from the app id through the argument count and the hex to the decoded path, and most
  // break one rule only. Strings with a NUL are given their length, or they would end there;
  // "2f73\0" "72" is split because \072 would be read as one octal escape. The long rows are valid
  // hex refused for length: "/" and 1024 letters make 1025 bytes, so 2050 digits. "00" decodes to
  // a single NUL byte, not to an empty string.
  return {
      {"nothing", {}, false, "appuninstall: the helper needs an app id"},
      {"unknown app", {"quillon"}, true, ""},
      {"zevko", {"zevko"}, true, ""},
      {"app id in capitals", {"Saxel"}, true, ""},
      {"app id with NUL", {std::string("saxel\0", 6)}, true, ""},
      {"purge in capitals", {"saxel", "PURGE", location}, false, saxelOnly},
      {"another word", {"saxel", "--purge", location}, false, saxelOnly},
      {"a location too few", {"saxel", "purge"}, false, saxelOnly},
      {"a location too many", {"saxel", "purge", location, location}, false, saxelOnly},
      {"a location for an app without keys", {"corvinel", "purge", location}, false, saxelOnly},
      {"upper-case hex", {"saxel", "purge", "2F7372762F6261636B757073"}, false, notHex},
      {"odd hex", {"saxel", "purge", "2f7372762f62616"}, false, notHex},
      {"empty hex", {"saxel", "purge", ""}, false, notHex},
      {"hex with a space", {"saxel", "purge", "2f73 72"}, false, notHex},
      {"hex with NUL", {"saxel", "purge", std::string("2f73\0" "72", 7)}, false, notHex},
      {"2050 digits", {"saxel", "purge", HexOf("/" + std::string(1024, 'a'))}, false, notHex},
      {"2052 digits", {"saxel", "purge", HexOf("/" + std::string(1025, 'a'))}, false, notHex},
      {"relative", {"saxel", "purge", HexOf("srv/backups")}, false, notAbsolute},
      {"dot relative", {"saxel", "purge", HexOf("./srv")}, false, notAbsolute},
      {"NUL inside", {"saxel", "purge", HexOf(std::string("/srv\0/x", 7))}, false, notAbsolute},
      {"line feed", {"saxel", "purge", HexOf("/srv\n/x")}, false, notAbsolute},
      {"escape", {"saxel", "purge", HexOf("/srv/\x1b[2J")}, false, notAbsolute},
      {"delete", {"saxel", "purge", HexOf("/srv/\x7f")}, false, notAbsolute},
      {"invalid UTF-8", {"saxel", "purge", HexOf("/srv/\xff\xfe")}, false, notAbsolute},
      {"overlong UTF-8", {"saxel", "purge", HexOf("/srv/\xc0\xaf")}, false, notAbsolute},
      {"empty path", {"saxel", "purge", "00"}, false, notAbsolute},
  };
}

}  // namespace appuninstall::testing
