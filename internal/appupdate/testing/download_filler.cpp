// A download that a test kills while it fills its folder: runs Download
// and, at its first block, says "filling" on standard output and waits
// for its end. With "downloaded" after the arguments it lets the download
// end, says "downloaded <identifier>" and waits, as a program killed
// before its hand-over.
//   download_filler TRANSACTIONS URL CA_FILE SIZE DIGEST SIGNATURE SIGNER_HEX [downloaded]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "appupdate/download.h"
#include "seam/crypto/encoding.h"

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) return 2;
  const bool untilDownloaded = argc == 9 && std::string(argv[8]) == "downloaded";
  std::ifstream ca(argv[3]);
  std::string pem((std::istreambuf_iterator<char>(ca)), {});
  auto downloader = appupdate::NewDownloader(argv[1], pem);
  if (!downloader) return 3;
  appupdate::ResolvedRelease release;
  release.Generation = 1;
  release.Version = "2.0.0";
  release.URL = argv[2];
  release.Size = std::atoll(argv[4]);
  release.Digest = argv[5];
  release.Signature = argv[6];
  release.Kind = "msi";
  release.Signer = seam::crypto::DecodeHex(argv[7]).value_or("");
  auto progress = [untilDownloaded](const appupdate::Progress&) {
    if (untilDownloaded) return;
    std::fputs("filling\n", stdout);
    std::fflush(stdout);
    for (;;) ::pause();
  };
  auto got = downloader->Download(context::Context::Background(), "1.0.0", release, progress);
  if (!got) return 1;
  std::printf("downloaded %s\n", got->id.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
