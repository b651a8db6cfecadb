// The program's own release channel on a test machine: the key pair the
// build generated for it. The test-only builds of the window module and the
// updater trust the public key where the program's build has the
// production key; the test machine's release server signs with the seed.
#pragma once

#include <string_view>

namespace testmachinechannel {

// PEM of the Ed25519 public key.
extern const std::string_view kPublicKeyPEM;
// The private key's 32-byte seed, 64 hexadecimal digits (test key only).
extern const std::string_view kSeedHex;
// The key id the channel is signed under: the production key's, which
// these builds trust in its place.
inline constexpr std::string_view kKeyID = "zevko-catalog-production-v1";

}  // namespace testmachinechannel
