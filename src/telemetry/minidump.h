// The crash reporter's minidump writer: captures a crashed process with ptrace and writes it in
// the minidump format (x86_64), so that a debugger or the ingestion service can show its threads
// and their stacks.
//
// The file holds:
//   ThreadList   every thread of the process, its registers (CONTEXT_AMD64) and up to 64 KiB of
//                its stack from the stack pointer (less the 128-byte red zone) upwards; the main
//                thread's ends below the argument and environment strings at its top, which can
//                hold the user's keys
//   MemoryList   those same stack ranges
//   ModuleList   the ELF files mapped into the process (from /proc/<pid>/maps), with their GNU
//                build ids as "BpEL" code-view records
//   Exception    the crashing thread, the signal (as the exception code), its si_code (as the
//                flags) and the fault address
//   SystemInfo   AMD64, Linux, the kernel release, the processor count and CPU vendor
//   MiscInfo     the process id
//   LinuxMaps    the text of /proc/<pid>/maps
// The crashing thread's registers are the ones of the crash request (taken at the fault), not its
// live ones, which are those of the signal handler.
#pragma once

#include <filesystem>

#include "base/core/result.h"
#include "src/telemetry/crash_kit.h"

namespace kestro::telemetry::minidump {

// The stream types written (the documented minidump stream numbers, and the Linux maps stream).
inline constexpr std::uint32_t kThreadListStream = 3;
inline constexpr std::uint32_t kModuleListStream = 4;
inline constexpr std::uint32_t kMemoryListStream = 5;
inline constexpr std::uint32_t kExceptionStream = 6;
inline constexpr std::uint32_t kSystemInfoStream = 7;
inline constexpr std::uint32_t kMiscInfoStream = 15;
inline constexpr std::uint32_t kLinuxMapsStream = 0x47670009;

// Attaches to every thread of process `pid` (which must be stopped in its crash handler, waiting),
// writes the minidump as a new file "<random>.dmp" of mode 0600 in `directory` and detaches.
// Fails, leaving no file, when the process cannot be traced (the failure says so) or the file
// cannot be written.
Result<std::filesystem::path> write(const crash_kit::CrashRequest& crash, int pid,
                                    const std::filesystem::path& directory);

}  // namespace kestro::telemetry::minidump
