// The context area as the shell starts and stops it. The component owns the area's state and the
// sequence that state lives on (see context_state.h) and exports the area's commands.
//
//   auto context = std::make_shared<ContextComponent>(data_directory, host, pdf_probe, runtime);
//   append(commands, context->commands());
//   context->start();
//   ...
//   context->stop(2s);  // queued file work runs to its end; later commands answer SEQUENCE_CLOSED
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/async/runtime.h"
#include "src/commands/command.h"
#include "src/commands/component.h"
#include "src/context/context_state.h"
#include "src/context/document_intake.h"
#include "src/context/errors.h"
#include "src/context/project_context_commands.h"

namespace kestro::context {

class ContextComponent final : public app::Component {
 public:
  // How long exit waits for the queued file work (a document upload writes up to 1 GiB).
  static constexpr std::chrono::milliseconds kExitBound{2000};

  ContextComponent(std::filesystem::path data_directory, std::shared_ptr<ContextHost> host,
                   project_context::PdfProbe pdf_has_text, async::Runtime& runtime);
  ContextComponent(const ContextComponent&) = delete;
  ContextComponent& operator=(const ContextComponent&) = delete;

  std::string_view name() const override { return "context"; }
  // The project context, document, job posting and context preset commands.
  std::vector<app::Command> commands() override;
  // Nothing runs in the background: the sequence takes jobs from construction on.
  Status start() override { return {}; }
  // Closes the sequence (see close); a queue that did not drain in time is logged.
  void stop(std::chrono::milliseconds limit) override;
  std::chrono::milliseconds exit_bound() const override { return kExitBound; }

  // Closes the sequence to new jobs and waits (at most `limit`) for the queued ones. True when
  // they all ended in time.
  bool close(std::chrono::milliseconds limit);

  // What the commands work with.
  const ContextResources& resources() const { return resources_; }

  // The state objects the application registers; they keep the whole state alive.
  std::shared_ptr<ContextPresetsStore> presets() const;
  std::shared_ptr<PickedFiles> picked_files() const;

 private:
  ContextResources resources_;
};

}  // namespace kestro::context
