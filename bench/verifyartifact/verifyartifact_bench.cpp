// Times ResolvedRelease::VerifyArtifact on one file against its physical
// limit: `openssl dgst -sha256` plus `openssl dgst -sha512` on the same file.
// The three are run in turn, round by round, so that machine noise falls on
// all of them alike; the best time of each counts. The release's digest and
// signature are made for the file first (not timed), with a key made for
// the run. Prints the times and the ratio; exits 1 when it exceeds the
// target given as the third argument.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hubupdate/hubupdate.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"
#include "bench/target.h"
#include "bench/toolbox.h"

extern char** environ;

namespace {

using bench::Clock;
using bench::Seconds;

// Wall time of one run of openssl dgst, its output discarded.
double TimeOpenSSL(const char* digest, const char* path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"openssl", "dgst", digest, path, nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("openssl");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double took = Seconds(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "openssl dgst %s failed\n", digest);
    std::exit(1);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS] [TARGET]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  double target = argc > 3 ? std::atof(argv[3]) : 1.1;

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
  if (!key) return 1;
  auto signature = crypto::SignEd25519(key->seed, bytes);
  if (!signature) return 1;
  hubupdate::ResolvedRelease release;
  release.Digest = crypto::DigestText(crypto::SHA256Of(bytes));
  release.Signature = crypto::EncodeHex(*signature);
  release.Signer = key->public_key;
  ::munmap(map, st.st_size);
  ::close(fd);

  double ours = 1e30, sha256 = 1e30, sha512 = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto ok = release.VerifyArtifact(path);
    ours = std::min(ours, Seconds(start));
    if (!ok) {
      std::fprintf(stderr, "%s\n", ok.error().Message().c_str());
      return 1;
    }
    sha256 = std::min(sha256, TimeOpenSSL("-sha256", path));
    sha512 = std::min(sha512, TimeOpenSSL("-sha512", path));
  }
  double ratio = ours / (sha256 + sha512);
  std::printf("file %.0f MiB  VerifyArtifact %.3fs  openssl sha256 %.3fs + sha512 %.3fs\n",
              static_cast<double>(st.st_size) / (1 << 20), ours, sha256, sha512);
  return bench::WithinTarget("ratio VerifyArtifact / openssl sha256 + sha512", ratio, target) ? 0 : 1;
}
