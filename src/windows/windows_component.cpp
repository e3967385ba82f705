/*
 * Owns the shared state of the windows area and hands it out as contexts. Each context is built on
 * request but holds the same pointers, so a change made through one is seen through the others.
 */
#include "src/windows/windows_component.h"

#include <utility>

#include "src/windows/window_commands.h"

namespace kestro::windows {

WindowsComponent::WindowsComponent(WindowsPorts ports, async::Runtime& runtime)
    : ports_(std::move(ports)), fallbacks_(std::make_shared<async::TaskScope>(runtime, "windows")) {}

app::AppearanceContext WindowsComponent::appearance() const {
  app::AppearanceContext appearance = ports_.appearance;
  // Replaces whatever taskbar the ports carried, so every context uses the component's own slot.
  appearance.taskbar = taskbar_;
  return appearance;
}

OnboardingContext WindowsComponent::onboarding_context() const {
  return {ports_.appearance.desktop, ports_.data_directory, onboarding_, ports_.permissions};
}

WindowsContext WindowsComponent::context() const {
  // The values follow the field order of WindowsContext. fallbacks_ becomes background, so stop
  // closes the scope for frame saves too.
  return {appearance(), workspace_, ports_.warm_up_text_recognition, ports_.menus, onboarding_context(), fallbacks_, flows_};
}

std::vector<app::Command> WindowsComponent::commands() { return windows::commands(context()); }

void WindowsComponent::stop(std::chrono::milliseconds limit) {
  // A fallback still running after the bound is given up: the application is going away.
  (void)fallbacks_->close(limit);
}

}  // namespace kestro::windows
