// How the engine paints its pages on this machine.
//
// By default the engine paints page content with the GPU through GL and composites the page's
// layers there, handing GPU buffers from the web process to the window. Without a GPU's render
// node (/dev/dri/renderD*: a virtual machine, a remote desktop, Xvfb) that GL is a software
// rasterizer: it first compiles every shader it meets to machine code, and every frame is
// composited on the CPU through it. A new page's first frames then take a tenth of a second each,
// and each web process holds some 60 MiB more than when the engine paints straight into shared
// memory. So on such a machine the program asks the engine to paint on the CPU and to share no GPU
// buffers, which leaves the GL compositor out; with a render node nothing changes. A user who set
// any of the engine's painting switches has chosen, and then the program sets none.
//
// Under automation the compositor stays: the engine's WebDriver screenshots never complete
// without it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestro::framework {

// The engine's switch for painting on the CPU, read from the environment by every web process.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
// The engine's switch that turns off its GPU buffer sharing between processes (and with it the GL
// compositor), read by the program and by every web process.
inline constexpr const char* kBufferSharingOffVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
// The engine's switch that turns its compositing off.
inline constexpr const char* kCompositingOffVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";
// The engine's other switches of how it paints: set by the user, they count as a choice too.
inline constexpr const char* kOtherPaintingVariables[] = {kCompositingOffVariable, "WEBKIT_FORCE_COMPOSITING_MODE",
                                                          "WEBKIT_DMABUF_RENDERER_FORCE_SHM"};

// Whether `devices` (normally /dev/dri) holds a GPU render node.
bool has_render_node(const std::filesystem::path& devices);

// The switches to set to "1": none where the machine has a render node or where `current` (the
// environment's value of a variable, null when unset) shows any painting switch set already; the
// CPU's alone under `automation`.
std::vector<std::string> software_painting_switches(const std::function<const char*(const char*)>& current,
                                                    bool render_node, bool automation);

// Whether the engine, as `current` shows the environment, paints without its compositor: the GPU
// buffer sharing or the compositing turned off. It then paints no backdrop filters.
bool paints_without_compositor(const std::function<const char*(const char*)>& current);

// Sets the switches as above, for this program's own processes only (base/core/launch_environment.h):
// the programs it starts for the user get the environment it was started with. It writes the
// process environment: call it first thing in main, before any other thread exists and before GTK
// or the engine start.
void choose_web_painting(bool automation, const std::filesystem::path& devices = "/dev/dri");

}  // namespace kestro::framework
