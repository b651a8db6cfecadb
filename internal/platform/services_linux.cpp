/*
 * Keeps one JSON file per service in the machine-state folder and answers the service manager's
 * calls from those files. Writes end in writeRecord, which checks the name, encodes the record and
 * replaces the file. Reads go through ReadServiceRecord, which decodes the file and compares the
 * name inside with the one asked for. LinuxServiceManager sits on top: a service handle carries
 * the record read at opening, from which configuration queries answer, while status queries read
 * the file again.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/atomicwrite.h"
#include "platform/files.h"
#include "platform/lookupscope.h"
#include "platform/machinestate.h"
#include "platform/services.h"
#include "seam/strictjson/decode.h"
#include "seam/strictjson/strictjson.h"

namespace platform {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxServiceRecordBytes = 64 * 1024;
// QUERY_SERVICE_CONFIGW on x64 before its strings.
constexpr std::uint32_t kConfigHeaderBytes = 64;

// The name becomes a file name, so separators and a leading dot are refused before a path is built
// from it. A NUL would cut the name short where it is passed on as a C string, as unlinkat does.
errors::Result<void> checkName(std::string_view name) {
  bool bad = name.empty() || name.front() == '.' || name.size() > 256;
  for (char c : name) bad = bad || c == '/' || c == '\\' || c == '\0';
  if (bad) return MakeWindowsError(kErrorInvalidName, errors::Sprintf("services: invalid service name %q", name));
  return errors::Ok();
}

std::string recordFile(std::string_view name) { return std::string(name) + ".json"; }

// The cause goes into the message as text only and is not wrapped, so callers can classify this
// error by code 1392 but not by what decode met.
errors::Error corruptService(std::string_view name, const errors::Error& cause) {
  return MakeWindowsError(kErrorFileCorrupt,
                          errors::Sprintf("services: record of %q is corrupt: %v", name, cause));
}

// Checks the range before narrowing: 4294967296 fails with ErrRange, where a bare cast would turn
// it into 0.
errors::Result<std::uint32_t> asUint32(const Json& v, std::string_view key) {
  auto n = TRY(strictjson::Uint64(v, key));
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return errors::Errorf("%w: %s", strictjson::ErrRange, key);
  }
  return static_cast<std::uint32_t>(n);
}

errors::Result<ServiceRecord> decode(std::string_view bytes) {
  auto doc = TRY(strictjson::Read(bytes));
  TRY(strictjson::ExpectObject(doc.value, "service"));
  if (!doc.value.is_object()) return errors::New("service record is not an object");
  ServiceRecord r;
  r.name = TRY(strictjson::String(doc.value, "name"));
  r.start_name = TRY(strictjson::String(doc.value, "start_name"));
  r.state = TRY(asUint32(doc.value, "state"));
  r.process_id = TRY(asUint32(doc.value, "process_id"));
  // A record with a program must also have an argument list, even an empty one. Without
  // "binary_path" the "arguments" key is not looked at and both fields stay empty.
  if (doc.value.contains("binary_path")) {
    r.binary_path = TRY(strictjson::String(doc.value, "binary_path"));
    const auto& args = doc.value.find("arguments");
    if (args == doc.value.end() || !args->is_array()) return errors::New("service arguments are not a list");
    for (const auto& arg : *args) {
      if (!arg.is_string()) return errors::New("service argument is not a string");
      r.arguments.push_back(arg.get<std::string>());
    }
  }
  return r;
}

// ordered_json writes the keys in the order they are set here, so equal records give equal bytes.
// The strict handler makes dump throw on text that is not UTF-8. Arguments of a record with an
// empty binary_path are not written.
std::string encode(const ServiceRecord& r) {
  nlohmann::ordered_json j;
  j["name"] = r.name;
  j["start_name"] = r.start_name;
  j["state"] = r.state;
  j["process_id"] = r.process_id;
  if (!r.binary_path.empty()) {
    j["binary_path"] = r.binary_path;
    j["arguments"] = r.arguments;
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict) + "\n";
}

errors::Result<void> writeRecord(const ServiceRecord& record) {
  TRY(checkName(record.name));
  auto folder = TRY(MakeMachineStateFolder("services", 0755));
  AtomicWriteOptions options;
  options.mode = 0644;
  return WriteFileAtomicAt(folder.get(), recordFile(record.name), encode(record), options);
}

}  // namespace

errors::Result<void> RegisterService(const ServiceRecord& record) {
  // Encoding refuses text that is not UTF-8; check before touching a file.
  try {
    (void)encode(record);
  } catch (const std::exception& e) {
    return MakeWindowsError(kErrorInvalidName, errors::Sprintf("services: record of %q: %s", record.name, e.what()));
  }
  return writeRecord(record);
}

errors::Result<ServiceRecord> ReadServiceRecord(std::string_view name) {
  TRY(checkName(name));
  const std::string file = recordFile(name);
  auto folder = OpenMachineStateFolder("services");
  // A failure to open the folder is carried on as the failure of the file, so a missing folder and
  // a missing file both end as ErrServiceDoesNotExist below.
  auto fd = folder ? OpenAt(folder->get(), file, O_RDONLY) : errors::Result<UniqueFd>(folder.error());
  if (!fd && folder) {
    // Name the whole path, as an open of it would.
    if (const auto* sys = errors::As<SysError>(fd.error())) {
      // Only the path changes; errno and call kind are kept, so the sentinel and the Windows code
      // stay the same.
      fd = MakeSysError("open", (TRY(MachineStateFolder("services")) / file).string(), sys->err, sys->call);
    }
  }
  if (!fd) {
    if (errors::Is(fd.error(), ErrNotExist)) {
      return errors::Errorf("services: open service %q: %w", name, ErrServiceDoesNotExist);
    }
    return fd.error();
  }
  auto bytes = TRY(ReadAll(fd->get(), kMaxServiceRecordBytes));
  auto record = decode(bytes);
  if (!record) return corruptService(name, record.error());
  // Catches a file copied or renamed by hand: a.json saved as b.json still names "a", so reading
  // "b" fails with code 1392.
  if (record->name != name) return corruptService(name, errors::New("the record names another service"));
  return record;
}

// Reads the whole record first, so the start name, program and arguments survive the rewrite, and
// an unregistered name fails instead of creating a record.
errors::Result<void> SetServiceState(std::string_view name, std::uint32_t state, std::uint32_t process_id) {
  auto record = TRY(ReadServiceRecord(name));
  record.state = state;
  record.process_id = process_id;
  return writeRecord(record);
}

errors::Result<void> DeleteService(std::string_view name) {
  TRY(checkName(name));
  auto held = OpenMachineStateFolder("services");
  if (!held) {
    // A missing folder means that no service is registered, but an error that also carries
    // ErrUnsafeFolder is passed on as it is.
    if (errors::Is(held.error(), ErrNotExist) && !errors::Is(held.error(), ErrUnsafeFolder)) {
      return errors::Errorf("services: delete service %q: %w", name, ErrServiceDoesNotExist);
    }
    return held.error();
  }
  const std::string file = recordFile(name);
  const auto shown = [&] { return (MachineStateFolder("services").value_or("services") / file).string(); };
  if (::unlinkat(held->get(), file.c_str(), 0) != 0) {
    if (errno == ENOENT) return errors::Errorf("services: delete service %q: %w", name, ErrServiceDoesNotExist);
    return MakeSysError("unlink", shown(), errno);
  }
  // Syncs the folder, since the removal is a change to the folder and not to the file. If this
  // step fails the caller gets an error although the record is already gone.
  auto folder = TRY(Reopen(held->get(), O_RDONLY | O_DIRECTORY));
  return Sync(folder.get(), std::filesystem::path(shown()).parent_path().string());
}

errors::Result<std::vector<ServiceRecord>> RegisteredServices() {
  auto held = OpenMachineStateFolder("services");
  if (!held) {
    if (errors::Is(held.error(), ErrNotExist) && !errors::Is(held.error(), ErrUnsafeFolder)) {
      return std::vector<ServiceRecord>();
    }
    return held.error();
  }
  std::vector<std::string> names;
  for (const auto& file : TRY(ListFolderAt(held->get(), TRY(MachineStateFolder("services")).string()))) {
    // Strips the five characters of ".json": "OstrevaleZevko.json" has 19 and gives the 14 of the
    // service name. Files beginning with a dot cannot be records, because checkName refuses such
    // names.
    if (file.size() > 5 && file.ends_with(".json") && file.front() != '.') names.push_back(file.substr(0, file.size() - 5));
  }
  std::sort(names.begin(), names.end());
  std::vector<ServiceRecord> records;
  for (const auto& name : names) {
    // A record deleted after the folder was listed drops out here too, like one that is corrupt.
    if (auto record = ReadServiceRecord(name)) records.push_back(std::move(*record));
  }
  return records;
}

std::string EncodeServiceRecord(const ServiceRecord& record) { return encode(record); }

// Gives decode's own error, without the code 1392 that ReadServiceRecord adds, and has no file
// name to compare the record's name with.
errors::Result<ServiceRecord> ParseServiceRecord(std::string_view bytes) { return decode(bytes); }

ServiceManagerAPI LinuxServiceManager() {
  ServiceManagerAPI api;
  api.open_manager = [](std::uint32_t access) -> errors::Result<ServiceHandle> { return ServiceHandle{"", access}; };
  api.open_service = [](const ServiceHandle& manager, std::string_view name,
                        std::uint32_t access) -> errors::Result<ServiceHandle> {
    // An empty service name marks a manager handle. open_manager grants whatever access it is
    // asked for, and the right is tested only here; EACCES becomes Windows code 5.
    if (!manager.service.empty() || (manager.access & kSCManagerConnect) == 0) {
      return MakeSysError("open service", std::string(name), EACCES);
    }
    auto record = TRY(LookupScope::Answer(&LookupScope::services, name, ReadServiceRecord));
    return ServiceHandle{std::string(name), access, std::make_shared<const ServiceRecord>(std::move(record))};
  };
  api.query_config = [](const ServiceHandle& service, std::uint32_t buffer_size,
                        std::uint32_t& bytes_needed) -> errors::Result<ServiceConfig> {
    // kSCManagerConnect and kServiceQueryConfig are both 0x0001, so the access bit alone would let
    // a manager handle through; the empty name is what stops it.
    if (service.service.empty() || (service.access & kServiceQueryConfig) == 0) {
      return MakeSysError("query service config", service.service, EACCES);
    }
    // A handle that did not come from open_service reads for itself.
    ServiceRecord read;
    // Declared outside the branch because the reference below may point to it until the lambda
    // returns.
    if (!service.opened) read = TRY(ReadServiceRecord(service.service));
    const ServiceRecord& record = service.opened ? *service.opened : read;
    // The start name travels as UTF-16 with its terminator after the fixed part.
    bytes_needed = kConfigHeaderBytes + static_cast<std::uint32_t>(2 * (record.start_name.size() + 1));
    // For the start name ".\alice", 7 characters, the size is 64 + 2 * (7 + 1) = 80: a first call
    // with 0 fails and sets 80, and a second with 80 succeeds. Text outside ASCII has more UTF-8
    // bytes than UTF-16 units, so the size is then more than enough.
    if (buffer_size < bytes_needed) {
      return errors::Errorf("services: query config of %q: %w", service.service, ErrInsufficientBuffer);
    }
    return ServiceConfig{record.start_name};
  };
  api.query_status = [](const ServiceHandle& service) -> errors::Result<ServiceStatus> {
    if (service.service.empty() || (service.access & kServiceQueryStatus) == 0) {
      return MakeSysError("query service status", service.service, EACCES);
    }
    // Does not use the record kept in the handle, so a state set after opening is seen, and a
    // service deleted since then fails with ErrServiceDoesNotExist.
    auto record = TRY(ReadServiceRecord(service.service));
    return ServiceStatus{record.state, record.process_id};
  };
  api.close_handle = [](const ServiceHandle&) -> errors::Result<void> { return errors::Ok(); };
  return api;
}

}  // namespace platform
