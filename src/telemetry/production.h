// Error reporting's part of setup and exit: the installation identity, the end of the
// release-health session, and what the front end needs to report errors the same way.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/os_error.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/names/names.h"
#include "src/telemetry/reporter_scope.h"

namespace kestro::telemetry::production {

// The file in the application data directory that holds the installation id.
using names::kInstallationIdFile;
// The operation under which installation-id failures are reported.
inline constexpr const char* kIdentityOperation = "diagnostics_identity";
inline constexpr const char* kEnvironment = "production";

// The largest installation-id file that is read; the id itself has 36 characters.
inline constexpr std::size_t kInstallationIdReadLimit = 4096;

// Creates `file`, which must not exist yet, holding exactly `bytes`, so that a crash at any moment
// leaves either no file or the whole of it. An existing file gives code EEXIST and stays as it
// is. The shell passes the crash-safe file layer's create-new operation, which reporting, standing
// below that layer, cannot call itself.
using CreateNewFile =
    std::function<Result<void, OsError>(const std::filesystem::path& file, std::string_view bytes)>;

// Establishes the installation id in `data_directory` (created with its parents when missing):
// read from kInstallationIdFile (white space around it ignored, any usual UUID text form), or made
// up and created there with `create_new` when the file does not exist. When another launch
// creates the file first, its id is read and used. The file is read with the guarded whole-file
// reader: a link, anything else than a regular file or a file over kInstallationIdReadLimit fails.
// On success the id, in its lower-case hyphenated form, is kept for installation_id() and set as the
// user of `scope` (when given). Any failure is reported under kIdentityOperation and leaves the
// user unset and the file as it was.
std::optional<std::string> establish_installation_id(const std::filesystem::path& data_directory,
                                                     ReporterScope* scope,
                                                     const CreateNewFile& create_new);

// The installation id once established in this process. Any thread.
std::optional<std::string> installation_id();

// Ends the current client's release-health session at exit (as exited, not crashed).
void end_session();


}  // namespace kestro::telemetry::production
