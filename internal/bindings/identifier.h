// Identifiers of bound methods: the page addresses each method by the
// 32-bit FNV-1a hash of "<module path>/internal/<package>.<Type>.<Method>".
// The page's bridge module computes the same hash over the same UTF-8
// text, so renaming a package, type or method (or the module path) changes
// the identifier on both sides at once. Collisions are not prevented here;
// the registry refuses a second method with an identifier already bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bindings {

// 32-bit FNV-1a over the bytes of text (offset basis 2166136261, prime
// 16777619).
std::uint32_t FNV1a32(std::string_view text);

// "<module path>/internal/<package>.<Type>.<Method>".
std::string MethodText(std::string_view module_path, std::string_view package,
                       std::string_view type, std::string_view method);

std::uint32_t MethodID(std::string_view module_path, std::string_view package,
                       std::string_view type, std::string_view method);

}  // namespace bindings
