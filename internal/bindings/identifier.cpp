/*
 * Builds a method's full name and hashes it into the identifier used for binding and for calls.
 */
#include "bindings/identifier.h"

namespace bindings {

std::uint32_t FNV1a32(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  // Bytes are read as unsigned; a negative char would sign-extend and change the hash of non-ASCII
  // text.
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 16777619u;
  }
  return hash;
}

std::string MethodText(std::string_view module_path, std::string_view package,
                       std::string_view type, std::string_view method) {
  std::string text;
  // The 12 covers "/internal/" (10) and two dots.
  text.reserve(module_path.size() + package.size() + type.size() + method.size() + 12);
  text.append(module_path).append("/internal/").append(package);
  text.append(".").append(type).append(".").append(method);
  return text;
}

std::uint32_t MethodID(std::string_view module_path, std::string_view package,
                       std::string_view type, std::string_view method) {
  return FNV1a32(MethodText(module_path, package, type, method));
}

}  // namespace bindings
