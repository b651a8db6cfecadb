// Windows Installer as a list of products in memory, for tests of the
// removal: msiexec "/x" of a listed product ends with the exit code the
// test set for it (0 unless set), and a success (0 or 3010) forgets it.
// Every call is kept in order as one line.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appuninstall/removal.h"

namespace appuninstall::testing {

class FakeProducts final : public WindowsProducts {
 public:
  errors::Result<bool> Busy(const context::Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("busy");
    if (busyError) return *busyError;
    return busy;
  }
  errors::Result<std::filesystem::path> MSIExecPath() override {
    std::lock_guard lock(mu_);
    calls_.push_back("msiexec path");
    if (msiexecError) return *msiexecError;
    return std::filesystem::path("/sys32/msiexec.exe");
  }
  errors::Result<std::vector<WindowsProduct>> RelatedProducts(const context::Context&,
                                                              std::string_view upgradeCode) override {
    std::lock_guard lock(mu_);
    calls_.push_back("related " + std::string(upgradeCode));
    if (relatedError) return *relatedError;
    return products;
  }
  errors::Result<void> Run(const context::Context&, const std::filesystem::path& program,
                           const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    std::string line = "run " + program.string();
    for (const auto& a : args) line += " " + a;
    calls_.push_back(line);
    if (onRun) onRun();
    if (args.size() < 2) return errors::New("fake msiexec: no product");
    if (auto failure = startFailures.find(args[1]); failure != startFailures.end()) return failure->second;
    int code = 0;
    if (auto set = exitCodes.find(args[1]); set != exitCodes.end()) code = set->second;
    if (code == 0 || code == 3010) {
      std::erase_if(products, [&](const WindowsProduct& p) { return p.ProductCode == args[1]; });
    }
    if (code == 0) return errors::Ok();
    return errors::Typed(zevkoinstall::ExitError{code}, "exit status " + std::to_string(code));
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool busy = false;
  std::optional<errors::Error> busyError;
  std::optional<errors::Error> msiexecError;
  std::optional<errors::Error> relatedError;
  std::vector<WindowsProduct> products;
  // By product code.
  std::map<std::string, int> exitCodes;
  std::map<std::string, errors::Error> startFailures;
  // Called as msiexec starts, before its exit code is given.
  std::function<void()> onRun;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace appuninstall::testing
