// Bytes from the system's cryptographic random source (OpenSSL's RAND_bytes,
// seeded by the kernel). Use it for names and tokens that must not be
// guessed; for retry jitter use context::Random instead.
#pragma once

#include <cstddef>
#include <string>

#include "seam/errors/errors.h"

namespace seam::crypto {

inline const errors::Error ErrRandom = errors::New("crypto: random source failed");

errors::Result<std::string> RandomBytes(std::size_t count);

}  // namespace seam::crypto
