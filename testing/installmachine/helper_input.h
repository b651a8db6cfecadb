// What the test helper programs read: their environment, which the test
// that starts them sets, and whole files.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace installmachine {

// The variable's value, or empty when it is not set.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The file's bytes, or empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace installmachine
