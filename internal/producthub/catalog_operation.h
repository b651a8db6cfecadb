// The catalog's operation around a hub action: ended on every way out of
// it, a throw included, so the catalog never stays marked busy.
#pragma once

#include <functional>
#include <utility>

namespace producthub {

class CatalogOperation {
 public:
  // end is what beginning the operation gave; empty when none was begun.
  explicit CatalogOperation(std::function<void()> end) : end_(std::move(end)) {}
  CatalogOperation(const CatalogOperation&) = delete;
  CatalogOperation& operator=(const CatalogOperation&) = delete;
  ~CatalogOperation() {
    if (end_) end_();
  }

 private:
  std::function<void()> end_;
};

}  // namespace producthub
