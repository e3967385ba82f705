// What kind of build this is, and the features only a debug build enables. One value, handed in by
// the program's entry (run) and passed by the shell to the areas that need it; tests build the
// debug one themselves.
#pragma once

namespace kestro::appconfig {

enum class BuildMode { kDebug, kRelease };

struct BuildConfiguration {
  BuildMode build_mode = BuildMode::kRelease;

  // The own-provider-key engine: its commands refuse with BYOK_DEBUG_ONLY when this is false.
  bool byok_enabled() const { return build_mode == BuildMode::kDebug; }
  // The Settings window's debug pane: debug_backend_status answers a record instead of null.
  bool debug_pane() const { return build_mode == BuildMode::kDebug; }

  static constexpr BuildConfiguration release() { return {BuildMode::kRelease}; }
  static constexpr BuildConfiguration debug() { return {BuildMode::kDebug}; }
};

// The configuration of a program whose entry hands in none: release. Only the program built with
// the CMake option KESTRO_DEBUG_CONFIGURATION (and the debug test programs) hand in debug().
constexpr BuildConfiguration build_configuration() { return BuildConfiguration::release(); }

}  // namespace kestro::appconfig
