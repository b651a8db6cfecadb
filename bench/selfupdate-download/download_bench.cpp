// Times Download of the program's own signed MSI over HTTPS from 127.0.0.1
// (private transaction folder, SHA-256 while it is written, Ed25519 over
// the digest, the record) against the same work done by standard tools in
// the same run: curl to a file, sha256sum of it, and `openssl pkeyutl
// -verify` of the signature over the 32 digest bytes. Rounds alternate so
// that machine noise falls on both alike; the best time of each counts.
// Prints the times and the ratio; exits 1 when it exceeds the target.
//   download_bench [MIB] [ROUNDS] [TARGET]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "appupdate/download.h"
#include "msifixture/msifixture.h"
#include "platform/testing/tempdir.h"
#include "releaseserver/programchannel.h"
#include "releaseserver/programpackage.h"
#include "releaseserver/releaseserver.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/keys.h"
#include "bench/target.h"
#include "bench/toolbox.h"

namespace {

using bench::Clock;
using bench::Fail;
using bench::Seconds;
using bench::Tool;

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const double target = argc > 3 ? std::atof(argv[3]) : 1.3;

  platform::testing::TempDir root;
  auto authority = msifixture::Authority::Create();
  if (!authority) Fail(authority.error().Message());
  // The package: one program file of incompressible bytes, signed.
  std::string filler = bench::IncompressibleBytes(mib);
  auto msi = releaseserver::ProgramPackage(**authority, root.path(), "2.0.0", filler);
  if (!msi) Fail(msi.error().Message());
  filler.clear();

  auto server = releaseserver::Server::Start();
  if (!server) Fail(server.error().Message());
  auto key = releaseserver::SigningKey::Generate("zevko-catalog-production-v1");
  if (!key) Fail(key.error().Message());
  releaseserver::ProgramRelease offered;
  offered.version = "2.0.0";
  offered.package = *msi;
  auto published = (*server)->Publish(releaseserver::ProgramPublication(*key, 1, {offered}));
  if (!published) Fail(published.error().Message());
  const releaseserver::PublishedPackage& package = published->packages.at(0);

  appupdate::ResolvedRelease release;
  release.Generation = 1;
  release.Version = "2.0.0";
  release.URL = package.url;
  release.Digest = package.object.sha256;
  release.Signature = package.signature_hex;
  release.Kind = "msi";
  release.Size = static_cast<std::int64_t>(msi->size());
  release.Signer = key->public_key;

  const auto transactions = root / "roaming/Ostrevale/Quorvantide/updates/transactions";
  auto downloader = appupdate::NewDownloader(transactions, (*server)->CACertPEM());
  if (!downloader) Fail(downloader.error().Message());

  // The tools' inputs: the server's CA, the public key, the signature.
  const auto ca = root / "ca.pem", pub_pem = root / "release.pem", sig = root / "package.sig";
  const auto file = root / "package.msi", digest = root / "package.sha256";
  WriteFile(ca, (*server)->CACertPEM());
  WriteFile(pub_pem, *seam::crypto::EncodeEd25519PublicKeyPEM(key->public_key));
  WriteFile(sig, *seam::crypto::DecodeHex(release.Signature));

  double ours = 1e30, tools = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto tx = downloader->Download(context::Context::Background(), "1.4.0", release, {});
    const double took = Seconds(start);
    if (!tx) Fail("Download: " + tx.error().Message());
    ours = std::min(ours, took);
    if (auto gone = downloader->Discard(tx->id); !gone) Fail("Discard: " + gone.error().Message());

    std::filesystem::remove(file);
    start = Clock::now();
    Tool("curl", {"--silent", "--fail", "--cacert", ca.string(), "--output", file.string(), release.URL});
    const std::string sum = Tool("sha256sum", {file.string()});
    WriteFile(digest, *seam::crypto::DecodeHex(sum.substr(0, 64)));
    Tool("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", pub_pem.string(), "-rawin", "-in", digest.string(),
                     "-sigfile", sig.string()});
    tools = std::min(tools, Seconds(start));
    if ("sha256:" + sum.substr(0, 64) != release.Digest) Fail("sha256sum disagrees with the release");
  }
  const double ratio = ours / tools;
  std::printf("Download of a %d MiB package: %.3f s\n", mib, ours);
  std::printf("curl + sha256sum + openssl pkeyutl -verify: %.3f s\n", tools);
  return bench::WithinTarget("ratio download / the tools", ratio, target) ? 0 : 1;
}
