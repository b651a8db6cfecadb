/*
 * Fills a string with random bytes in chunks, failing as a whole if one chunk fails.
 */
#include "seam/crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace seam::crypto {

errors::Result<std::string> RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes counts in int, so a larger request is split at INT_MAX.
    int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      ERR_clear_error();
      return ErrRandom;
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

}  // namespace seam::crypto
