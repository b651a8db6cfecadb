// The held locks of one store call; not part of the package's interface.
#pragma once

#include <mutex>

#include "platform/fd.h"
#include "platform/filelock.h"
#include "productcatalog/store.h"

namespace productcatalog {

// Released in reverse: the lock file, then the folder mutex.
class Store::Locks {
 public:
  explicit Locks(std::mutex& folder_mutex) : folder(folder_mutex) {}
  ~Locks() {
    if (file) (void)platform::UnlockRange(file.get(), 0, 1);
    file.Reset();
  }
  std::unique_lock<std::mutex> folder;
  platform::UniqueFd file;
};

}  // namespace productcatalog
