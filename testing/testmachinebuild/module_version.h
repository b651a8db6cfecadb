// For tests of a test machine's releases: the version a test machine's
// build of the window module says it is, loaded in a child of its own (each
// load runs the module's initialisers; none may touch the test's process).
// The text in parentheses when it could not be loaded or asked.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "testsupport/answer.h"

namespace testmachinebuild {

inline std::string LoadedVersion(const std::filesystem::path& path) {
  auto answer = testsupport::AnswerInChild([&path](std::string& said) {
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      said = std::string("(not loaded: ") + ::dlerror() + ")";
      return 0;
    }
    using Version = std::size_t (*)(char*, std::size_t);
    auto version = reinterpret_cast<Version>(::dlsym(module, "quorvantide_testmachine_version"));
    if (version == nullptr) {
      said = "(no version function)";
      return 0;
    }
    char text[128] = {};
    version(text, sizeof text);
    said = text;
    return 0;
  });
  return answer.code == 0 ? answer.text : "(not asked)";
}

}  // namespace testmachinebuild
