// What a test machine tells the program installed on it, in one file the
// machine writes: Zevko's release server (its base URL, channel, trust
// anchors, certificate authority and the packages' signer), the signer the
// desktop apps' entry points are proven against, the product catalog's host
// and the program's own release channel. The window testbed passes these
// in-process (quorvantide::ConstructionOptions); the test machine's build
// of the window module, installed from its package and started as a
// desktop user (or started again by the updater), reads them from the file
// that QUORVANTIDE_TESTMACHINE_SETTINGS names, so that every row of its
// window works on the machine as the testbed's does.
//
// The record is written atomically and read strictly (unknown or duplicate
// keys, a wrong type, trailing content refused); keys are hexadecimal text. It names no key of the
// program's own channel: a test machine's build proves its releases with
// the test machine's channel key built into it, as the updater of that
// build does. Not for the shipped program, which reads no such file.
//
//   TRY(testmachinebuild::WriteTestMachineSettings(machine / "settings.json", construction));
//   ...
//   TRY(testmachinebuild::ReadTestMachineSettings(path, construction));
#pragma once

#include <filesystem>
#include <string>

#include "seam/errors/errors.h"
#include "service_construction.h"

namespace testmachinebuild {

// The variable that names the file for the test machine's build.
inline constexpr const char* kTestMachineSettingsVariable = "QUORVANTIDE_TESTMACHINE_SETTINGS";

// The file is missing, unreadable, or not such a record.
inline const errors::Error ErrTestMachineSettings = errors::New("test machine settings: unreadable");

// Writes what options set of the machine's: Zevko's releases (their
// runner's package trust when it is the process runner), the apps' entry
// point trust, the catalog host and the program channel's server and
// certificate authority. Sections options leaves unset are left out.
errors::Result<void> WriteTestMachineSettings(const std::filesystem::path& file,
                                              const quorvantide::ConstructionOptions& options);

// Sets in options each section the file has; the program channel's keys
// are left as they are (the build adds its own). Zevko's releases get a
// process runner that proves packages against the named signer.
errors::Result<void> ReadTestMachineSettings(const std::filesystem::path& file,
                                             quorvantide::ConstructionOptions& options);

}  // namespace testmachinebuild
