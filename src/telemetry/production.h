// Error reporting's part of setup and exit: the installation identity, the end of the
// release-health session, and what the front end needs to report errors the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "src/telemetry/reporter_scope.h"

namespace kestro::telemetry::production {

// The file in the application data directory that holds the installation id.
inline constexpr const char* kInstallationIdFile = "diagnostics-installation-id";
// The operation under which installation-id failures are reported.
inline constexpr const char* kIdentityOperation = "diagnostics_identity";
inline constexpr const char* kEnvironment = "production";



// Establishes the installation id in `data_directory` (created with its parents when missing):
// read from kInstallationIdFile (white space around it ignored, any usual UUID text form), or made
// up and written there when the file does not exist. On success the id, in its lower-case
// hyphenated form, is stored as INSTALLATION and set as the user of `scope` (when given). Any
// failure is reported under kIdentityOperation and leaves the user unset and the file as it was.
std::optional<std::string> establish_installation_id(const std::filesystem::path& data_directory,
                                                     ReporterScope* scope);

// INSTALLATION: the installation id once established in this process. Any thread.
std::optional<std::string> installation_id();

// Ends the current client's release-health session at exit (as exited, not crashed).
void end_session();


}  // namespace kestro::telemetry::production
