// A caller's environment that names a module for every library a root
// program or its children may load by a variable (gconv through
// GCONV_PATH and CHARSET, GIO through GIO_EXTRA_MODULES, OpenSSL through
// OPENSSL_CONF), each the load recorder module, which leaves a file beside
// itself naming who loaded it.
//
//   platform::testing::LoadRecorder recorder(dir.path() / "theirs", QV_LOAD_RECORDER_PATH);
//   ... run the program with recorder.Environment() added ...
//   EXPECT_EQ(recorder.Loads(), std::vector<std::string>{});
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace platform::testing {

class LoadRecorder {
 public:
  LoadRecorder(const std::filesystem::path& folder, const std::filesystem::path& module) : folder_(folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "gconv");
    fs::create_directories(folder / "gio");
    fs::copy_file(module, folder / "gconv/RECORDER.so", fs::copy_options::overwrite_existing);
    fs::copy_file(module, folder / "gio/librecorder.so", fs::copy_options::overwrite_existing);
    fs::copy_file(module, folder / "provider.so", fs::copy_options::overwrite_existing);
    std::ofstream(folder / "gconv/gconv-modules") << "module RECORDER// INTERNAL RECORDER 1\n"
                                                  << "module INTERNAL RECORDER// RECORDER 1\n";
    std::ofstream(folder / "openssl.cnf") << "openssl_conf = init\n[init]\nproviders = providers\n"
                                          << "[providers]\nrecorder = recorder\n[recorder]\nmodule = "
                                          << (folder / "provider.so").string() << "\nactivate = 1\n";
  }

  std::vector<std::string> Environment() const {
    return {"GCONV_PATH=" + (folder_ / "gconv").string(), "CHARSET=RECORDER",
            "GIO_EXTRA_MODULES=" + (folder_ / "gio").string(), "OPENSSL_CONF=" + (folder_ / "openssl.cnf").string()};
  }

  // "<folder of the module>/loaded-by-<euid>-<program>", sorted.
  std::vector<std::string> Loads() const {
    std::vector<std::string> loads;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
      if (entry.path().filename().string().starts_with("loaded-by-")) {
        loads.push_back(entry.path().lexically_relative(folder_).string());
      }
    }
    std::sort(loads.begin(), loads.end());
    return loads;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace platform::testing
