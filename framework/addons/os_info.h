// What the application may know about the operating system: the user's locale as a language tag,
// the platform, the processor architecture and the system's version.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "framework/plugin.h"

namespace kestro::framework::os {

// The language tag of a POSIX locale name: "en_GB.UTF-8@euro" -> "en-GB". None for "C" and
// "POSIX" (with or without a codeset) and for names that make no tag.
std::optional<std::string> locale_tag(std::string_view posix_locale);

// The user's locale from the environment: the first of LANGUAGE (its first entry), LC_ALL,
// LC_MESSAGES and LANG that is set and not empty decides. `getenv` reads a variable (nullptr: unset).
std::optional<std::string> locale_from_environment(const std::function<const char*(const char*)>& getenv);

struct SystemInfo {
  std::optional<std::string> locale;
  std::string platform;  // "linux"
  std::string arch;      // "x86_64"
  std::string version;   // the distribution's version ("12"), else the kernel's release
};

// This system, read now.
SystemInfo current_system();

class Plugin final : public framework::Plugin {
 public:
  // `info`: default current_system() when initialised.
  explicit Plugin(std::optional<SystemInfo> info = std::nullopt) : info_(std::move(info)) {}
  std::string_view name() const override { return "os"; }
  // Registers SystemInfo as a state object.
  Status initialize(App& app) override;
  // locale (a tag or null), platform, arch, version.
  bool handle_command(std::string_view command, Invocation& call) override;

 private:
  std::optional<SystemInfo> info_;
  std::shared_ptr<SystemInfo> registered_;
};

}  // namespace kestro::framework::os
