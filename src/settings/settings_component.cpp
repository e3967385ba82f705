/*
 * Builds the store for the given data directory, shared with the commands' contexts.
 */
#include "src/settings/settings_component.h"

#include <utility>

namespace kestro::settings {

SettingsComponent::SettingsComponent(std::filesystem::path data_directory)
    : store_(std::make_shared<SettingsStore>(std::move(data_directory))) {}

}  // namespace kestro::settings
