// The environment of the programs this program starts for the user.
//
// At its start, before any other thread exists, the program may set variables meant for its own
// processes only (the web engine's painting switches, read by the engine's processes). A program
// it starts for the user (the browser or mail program a link opens, the region tool) must not see
// them: it gets the environment this program was started with. So such variables are set through
// set_for_own_processes, which lists their names in kOwnVariablesList; the programs started for the
// user get launch_environment(), which leaves out the listed variables and the list itself.
//
//   set_for_own_processes("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");   // first thing in main
//   std::vector<std::string> env = launch_environment();            // later, for posix_spawn
#pragma once

#include <string>
#include <vector>

namespace kestro {

// The variable that names, separated by commas, the variables set for this program's own processes.
inline constexpr const char* kOwnVariablesList = "KESTRO_OWN_PROCESS_VARIABLES";

// Sets `name` to `value` unless it is set already, and lists it as meant for this program's own
// processes. It writes the process environment: call it before any other thread exists.
void set_for_own_processes(const char* name, const char* value);

// The names of the variables that set_for_own_processes set, and the list's own name.
std::vector<std::string> own_process_variables();

// This process's environment as NAME=value entries, without own_process_variables().
std::vector<std::string> launch_environment();

// Pointers to `entries`, ended by a null pointer: an envp for posix_spawn, valid while `entries` is.
std::vector<char*> environment_pointers(std::vector<std::string>& entries);

}  // namespace kestro
