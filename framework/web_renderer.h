// How the engine paints its pages on this machine.
//
// By default the engine paints page content with the GPU through GL. Without a GPU's render node
// (/dev/dri/renderD*: a virtual machine, a remote desktop, Xvfb) that GL is a software rasterizer,
// which first compiles every shader it meets to machine code: a new page's first frame then waits
// most of a second, and each web process holds some 40 MiB more than when the engine paints on the
// CPU, which it does faster there. So on such a machine the program asks the engine to paint on
// the CPU; with a render node nothing changes, and a user's own choice always stands.
#pragma once

#include <filesystem>
#include <optional>

namespace kestro::framework {

// The engine's switch for painting on the CPU, read from the environment by every web process.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether `devices` (normally /dev/dri) holds a GPU render node.
bool has_render_node(const std::filesystem::path& devices);

// The value the switch should be given, or nothing to leave the environment as it is: `current`
// is the switch's present value (null when unset).
std::optional<const char*> cpu_painting_switch(const char* current, bool render_node);

// Sets the switch as above. It writes the process environment: call it first thing in main,
// before any other thread exists and before GTK or the engine start.
void choose_web_painting(const std::filesystem::path& devices = "/dev/dri");

}  // namespace kestro::framework
