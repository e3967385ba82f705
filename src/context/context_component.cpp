/*
 * Owns the context area's shared state, exports its commands and, at exit, closes the state's work
 * sequence within a limit, logging when that limit was not enough.
 */
#include "src/context/context_component.h"

#include <utility>

#include "src/context/context_commands.h"
#include "src/telemetry/reporting.h"

namespace kestro::context {

ContextComponent::ContextComponent(std::filesystem::path data_directory, std::shared_ptr<ContextHost> host,
                                   project_context::PdfProbe pdf_has_text, async::Runtime& runtime)
    : resources_{data_directory, std::make_shared<ContextState>(runtime, data_directory), std::move(host),
               std::move(pdf_has_text)} {}

// The qualification matters: a bare commands would find this member function, not the free one.
std::vector<app::Command> ContextComponent::commands() { return context::commands(resources_); }

bool ContextComponent::close(std::chrono::milliseconds limit) { return resources_.state->sequence().close(limit); }

void ContextComponent::stop(std::chrono::milliseconds limit) {
  if (!close(limit)) telemetry::log_error(std::string(kFileWorkOutlivedExit));
}

// The returned pointer addresses the store but shares ownership of the whole state, so a holder
// keeps the state alive even after the component is gone. picked_files works the same way.
std::shared_ptr<ContextPresetsStore> ContextComponent::presets() const {
  return {resources_.state, &resources_.state->presets()};
}

std::shared_ptr<PickedFiles> ContextComponent::picked_files() const {
  return {resources_.state, &resources_.state->picked_files()};
}

}  // namespace kestro::context
