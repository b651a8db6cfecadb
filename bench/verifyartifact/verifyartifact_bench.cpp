// Times ResolvedRelease::VerifyArtifact on one file: the best of several
// rounds, in seconds, on a line "verifyartifact_seconds <s>". The release's
// digest and signature are made for the file first (not timed), with a key
// made for the run.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hubupdate/hubupdate.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    std::perror(path);
    return 1;
  }
  void* map = ::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  std::string_view bytes(static_cast<const char*>(map), st.st_size);
  auto key = crypto::GenerateEd25519();
  auto signature = crypto::SignEd25519(key->seed, bytes);
  if (!key || !signature) return 1;
  hubupdate::ResolvedRelease release;
  release.Digest = crypto::DigestText(crypto::SHA256Of(bytes));
  release.Signature = crypto::EncodeHex(*signature);
  release.Signer = key->public_key;
  ::munmap(map, st.st_size);
  ::close(fd);

  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto ok = release.VerifyArtifact(path);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!ok) {
      std::fprintf(stderr, "%s\n", ok.error().Message().c_str());
      return 1;
    }
    if (took.count() < best) best = took.count();
  }
  std::printf("verifyartifact_seconds %.4f\n", best);
  return 0;
}
