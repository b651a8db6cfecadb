// Both ends of finding a user's transaction, for the folder tests:
//   transaction_folder_probe stage     as the user: lays a transaction where
//                                      the program keeps them, prints its id
//   transaction_folder_probe find UID ID   as root: prints the transactions
//                                          folder the updater finds for ID
//                                          among UID's, and its owner, once
//                                          it read the record there
// Exit 0, or 1 with the error on standard error.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "appupdate/privatefiles.h"
#include "appupdate/privatesecurity.h"
#include "appupdate/transaction.h"
#include "platform/identity.h"
#include "platformsteps/transaction_root.h"

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stage" && argc == 2) {
    auto paths = appupdate::DefaultPaths();
    if (!paths) return Fail(paths.error().Message());
    if (auto made = appupdate::makePrivateDirectory(paths->transactions); !made) return Fail(made.error().Message());
    auto id = appupdate::transactionID();
    if (!id) return Fail(id.error().Message());
    const auto folder = paths->transactions / *id;
    if (auto made = appupdate::createPrivateDirectory(folder); !made) return Fail(made.error().Message());
    appupdate::Transaction record;
    record.schemaVersion = 1;
    record.id = *id;
    record.state = std::string(appupdate::stateVerified);
    if (auto written = appupdate::writeTransactionRecord(folder, record); !written) {
      return Fail(written.error().Message());
    }
    std::printf("%s\n", id->c_str());
    return 0;
  }
  if (mode == "find" && argc == 4) {
    auto profile = platformsteps::AccountProfile(static_cast<uid_t>(std::stoul(argv[2])));
    if (!profile) return Fail("no such account");
    auto root = platformsteps::SelectTransactionRoot({*profile}, argv[3]);
    if (!root) return Fail(root.error().Message());
    // Read as the updater loads it: the owner's folders trusted, every
    // folder of the path held without following a link.
    appupdate::setTransactionOwner(platform::UserSID(root->owner));
    auto record = appupdate::readPrivateRegularFile(root->transactions / argv[3] / "transaction.json",
                                                    appupdate::transactionRecordLimit);
    if (!record) return Fail(record.error().Message());
    std::printf("%s %d\n", root->transactions.c_str(), static_cast<int>(root->owner));
    return 0;
  }
  return Fail("usage: transaction_folder_probe stage | find UID ID");
}
