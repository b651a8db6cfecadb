// Runs one private-file primitive in a process of its own, so that tests
// can run it as another account (through setpriv):
//   appupdate_privateprobe read|mkdir|create <path>
// Prints the content read (read) or nothing, and exits 0; on a failure
// prints its message and exits 1; 2 for a bad command line.
#include <cstdio>
#include <string>
#include <string_view>

#include "appupdate/privatefiles.h"
#include "appupdate/transaction.h"

namespace {

int fail(const errors::Error& err) {
  std::fputs(err.Message().c_str(), stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view op = argv[1];
  const std::filesystem::path path = argv[2];
  if (op == "read") {
    auto content = appupdate::readPrivateRegularFile(path, appupdate::transactionRecordLimit);
    if (!content) return fail(content.error());
    std::fwrite(content->data(), 1, content->size(), stdout);
    return 0;
  }
  if (op == "mkdir") {
    auto made = appupdate::makePrivateDirectory(path);
    return made ? 0 : fail(made.error());
  }
  if (op == "create") {
    auto file = appupdate::createPrivateFile(path);
    if (!file) return fail(file.error());
    if (auto written = platform::WriteAll(file->get(), "probe"); !written) return fail(written.error());
    return 0;
  }
  return 2;
}
