// What kind of build this is, and the features only a debug build enables. One value, built once
// by the shell and handed to the areas that need it; tests build the debug one themselves.
#pragma once

namespace kestro::appconfig {

enum class BuildMode { kDebug, kRelease };

struct BuildConfiguration {
  BuildMode build_mode = BuildMode::kRelease;

  // The own-provider-key engine: its commands refuse with BYOK_DEBUG_ONLY when this is false.
  bool byok_enabled() const { return build_mode == BuildMode::kDebug; }

  static constexpr BuildConfiguration release() { return {BuildMode::kRelease}; }
  static constexpr BuildConfiguration debug() { return {BuildMode::kDebug}; }
};

// The configuration of the program as built: release. Nothing in the build selects the debug one.
constexpr BuildConfiguration build_configuration() { return BuildConfiguration::release(); }

}  // namespace kestro::appconfig
