// Resolves the program's channel once in a process of its own, for tests
// that run several at a time or kill one within the validator's save.
//
//   resolve_helper <base> <ca-file> <key-id> <key-hex> <validator> <installed> [stop]
//
// stop kills the process with SIGKILL within the save: "write" after half
// of the bytes, "sync" before the flush, "replace" just after the rename.
// Exit 0: resolved (prints the offered version or "none"); 2: a failed
// check; 3: unsafe local state; 4: bad arguments.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "appupdate/resolver.h"
#include "platform/files.h"
#include "seam/crypto/encoding.h"

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) return 4;
  const std::string stop = argc == 8 ? argv[7] : "";
  auto key = seam::crypto::DecodeLowerHex(argv[4]);
  if (!key) return 4;
  auto client = appupdate::NewCatalogClient(argv[1], "quorvantide-production", {{argv[3], *key}}, argv[5],
                                            appupdate::Platform{"windows", "amd64", "workstation", "10.0.22631"});
  httpsclient::Options options;
  options.extra_ca_file = argv[2];
  // A test holds a body while another process resolves; on a loaded
  // machine that may take longer than the program's own limit.
  options.request_timeout = std::chrono::minutes(5);
  auto http = httpsclient::Client::New(options);
  if (!http) return 4;
  client->SetHTTPClient(*http);

  platform::AtomicWriteSteps steps;
  if (stop == "write") {
    steps.write = [](int fd, std::string_view bytes) -> errors::Result<void> {
      TRY(platform::WriteAll(fd, bytes.substr(0, bytes.size() / 2)));
      std::raise(SIGKILL);
      return errors::Ok();
    };
  } else if (stop == "sync") {
    steps.sync = [](int) -> errors::Result<void> {
      std::raise(SIGKILL);
      return errors::Ok();
    };
  } else if (stop == "replace") {
    steps.replace = [](int dirfd, std::string_view from, std::string_view to) -> errors::Result<void> {
      TRY(platform::ReplaceAt(dirfd, from, to));
      std::raise(SIGKILL);
      return errors::Ok();
    };
  } else if (!stop.empty()) {
    return 4;
  }
  client->SetValidatorWriteSteps(std::move(steps));

  auto got = client->Resolve(context::Context::Background(), argv[6]);
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().Message().c_str());
    return errors::Is(got.error(), appupdate::ErrUnsafeUpdateState) ? 3 : 2;
  }
  std::printf("%s\n", got->second ? got->first.Version.c_str() : "none");
  return 0;
}
