/*
 * Keeps named string values per machine key as JSON objects, one file for a key, below the machine
 * state folder. Reading, writing and deleting start alike: keyPath checks the key and turns it
 * into a path, then readKey loads the whole object. A change is made in memory, and writeKey then
 * replaces the file with the full object.
 */
#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/atomicwrite.h"
#include "platform/files.h"
#include "platform/machinestate.h"
#include "platform/registry.h"
#include "seam/strictjson/strictjson.h"

namespace platform {

namespace {

constexpr std::size_t kMaxKeyBytes = 256 * 1024;

// HKLM/<components>.json; each component non-empty, not "." or "..", no "/".
errors::Result<std::filesystem::path> keyPath(std::string_view key) {
  auto root = TRY(MachineStateFolder("registry"));
  std::filesystem::path path = root / "HKLM";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = key.find('\\', start);
    std::string_view part = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty part stands for an empty key or a leading, trailing or doubled backslash. The other
    // refusals keep the key to one path component per part, so it cannot climb out of HKLM.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return MakeWindowsError(87, errors::Sprintf("registry: invalid key %q", key));
    }
    // Only the last part gets the suffix: A\B is HKLM/A/B.json, while A\B\C lies in the folder
    // HKLM/A/B beside it.
    if (end == std::string_view::npos) {
      path /= std::string(part) + ".json";
      break;
    }
    path /= std::string(part);
    start = end + 1;
  }
  return path;
}

// The key's values; nullopt for a key that does not exist.
errors::Result<std::optional<nlohmann::json>> readKey(const std::filesystem::path& path) {
  auto fd = OpenFileNoFollow(path);
  if (!fd) {
    // Only a missing file means no key. Other failures are passed on, or WriteMachineString would
    // start an empty object over values it could not read.
    if (errors::Is(fd.error(), ErrNotExist)) return std::optional<nlohmann::json>();
    return fd.error();
  }
  auto bytes = TRY(ReadAll(fd->get(), kMaxKeyBytes));
  auto doc = strictjson::Read(bytes);
  if (!doc || !doc->value.is_object()) {
    return MakeWindowsError(1015, errors::Sprintf("registry: key file %s is corrupt", path.string()));
  }
  return std::optional<nlohmann::json>(std::move(doc->value));
}

errors::Result<void> writeKey(const std::filesystem::path& path, const nlohmann::json& values) {
  auto folder = TRY(MakeFoldersNoFollow(path.parent_path(), 0755));
  AtomicWriteOptions options;
  options.mode = 0644;
  std::string bytes;
  // dump throws on a string that is not valid UTF-8; that becomes an error before the file is
  // touched.
  try {
    bytes = values.dump() + "\n";
  } catch (const std::exception& e) {
    return MakeWindowsError(87, errors::Sprintf("registry: %s", e.what()));
  }
  return WriteFileAtomicAt(folder.get(), path.filename().string(), bytes, options);
}

}  // namespace

errors::Result<std::string> ReadMachineString(std::string_view key, std::string_view value) {
  auto path = TRY(keyPath(key));
  auto values = TRY(readKey(path));
  if (!values) return errors::Errorf("registry: open key %q: %w", key, ErrRegistryKeyNotFound);
  auto it = values->find(std::string(value));
  if (it == values->end()) return errors::Errorf("registry: read value %q: %w", value, ErrRegistryValueNotFound);
  if (!it->is_string()) {
    return MakeWindowsError(kErrorUnsupportedType, errors::Sprintf("registry: value %q is not a string", value));
  }
  return it->get<std::string>();
}

errors::Result<void> WriteMachineString(std::string_view key, std::string_view value, std::string_view data) {
  auto path = TRY(keyPath(key));
  auto values = TRY(readKey(path));
  // A missing key starts as an empty object, so the first write creates it; otherwise its other
  // values are carried along.
  nlohmann::json all = values ? std::move(*values) : nlohmann::json::object();
  all[std::string(value)] = std::string(data);
  return writeKey(path, all);
}

errors::Result<void> DeleteMachineValue(std::string_view key, std::string_view value) {
  auto path = TRY(keyPath(key));
  auto values = TRY(readKey(path));
  if (!values) return errors::Errorf("registry: open key %q: %w", key, ErrRegistryKeyNotFound);
  if (values->erase(std::string(value)) == 0) {
    return errors::Errorf("registry: delete value %q: %w", value, ErrRegistryValueNotFound);
  }
  // Deleting the last value leaves a file holding {}: the key still exists.
  return writeKey(path, *values);
}

}  // namespace platform
