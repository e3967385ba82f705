// The project context commands. Each reads and checks its arguments, then does its whole file work
// as one job of the context sequence (see context_state.h), so that these and the preset commands
// take effect one at a time in the order they asked; the asynchronous side only waits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "framework/ipc/http.h"
#include "src/context/effective_context.h"
#include "src/context/document_intake.h"
#include "src/context/errors.h"
#include "src/commands/command.h"
#include "src/context/context_state.h"
#include "src/context/job_context.h"
#include "src/context/project_context.h"

namespace kestro::context {

// What the context picker asks of the running application: the native open panel for several
// files. `done` is called once with the chosen paths (none when cancelled) or the add-on's error;
// a `done` that is dropped uncalled means the panel's answer will never come.
class ContextHost {
 public:
  virtual ~ContextHost() = default;
  virtual void pick_files(std::optional<std::string> window, std::vector<std::string> extensions,
                          std::function<void(Result<std::vector<std::filesystem::path>>)> done) = 0;
};

// Where the context commands find the application's files and state objects.
struct ContextResources {
  std::filesystem::path data_directory;
  // The sequence that runs the file work, and the state touched only there.
  std::shared_ptr<ContextState> state;
  std::shared_ptr<ContextHost> host;
  // Whether an uploaded PDF has text: autopilot's check over the native PDF reader (pdf_text.h),
  // which the application runs in a worker process under a deadline. Handed in rather than called,
  // because the capture answers build on this subsystem.
  project_context::PdfProbe pdf_has_text;
};

// A document upload: the raw body and the request headers.
struct DocumentUpload {
  bool raw = false;
  std::string body;
  framework::Headers headers;
};

struct DocumentUploadArg {
  using Value = DocumentUpload;
  Result<Value> decode(const framework::Invocation& call) const {
    return DocumentUpload{call.has_raw_body(), call.body(), call.headers()};
  }
};
inline constexpr DocumentUploadArg document_upload{};

// The upload header `name`: `missing` when absent, kHeaderNotText when it holds a byte other than
// the tab and the visible ASCII characters and the space.
Result<std::string> upload_header(const framework::Headers& headers, std::string_view name, std::string_view missing);

// The x-file-name header percent-decoded with the lenient rule of URLs (url::percent_decode_lenient:
// a "%" not followed by two hex digits stays, and so does "+") and checked to be UTF-8, with the
// checker's error text.
Result<std::string> upload_file_name(const framework::Headers& headers);

// Exactly "auto" or two ASCII lower-case letters.
bool is_supported_language(std::string_view language);

// Whether any of the settings a project would answer with differs from the defaults (the job
// posting is not looked at).
bool differs_from_defaults_without_job(const ProjectContext& context);

// The effective context of `project_id` and its documents folder, read in the area's order.
asio::awaitable<Result<ResolvedProjectContext>> effective_project_context(ContextResources context,
                                                                          std::string project_id);

asio::awaitable<Result<ProjectContextSummary>> project_context_status(ContextResources context,
                                                                      std::string project_id);
asio::awaitable<Result<ProjectContextSummary>> project_context_set_instructions(ContextResources context,
                                                                                std::string project_id,
                                                                                std::string instructions);
asio::awaitable<Result<ProjectContextSummary>> project_context_set_mode(ContextResources context,
                                                                        std::string project_id,
                                                                        ContextMode mode);
asio::awaitable<Result<ProjectContextSummary>> project_context_set_response_length(ContextResources context,
                                                                                   std::string project_id,
                                                                                   ResponseLength length);
asio::awaitable<Result<ProjectContextSummary>> project_context_set_language(ContextResources context,
                                                                            std::string project_id,
                                                                            std::string language);
asio::awaitable<Result<ProjectContextSummary>> project_context_set_job(ContextResources context, std::string project_id,
                                                                       JobContext job);
asio::awaitable<Result<ProjectContextSummary>> project_context_detach_preset(ContextResources context,
                                                                             std::string project_id,
                                                                             std::string preset_id);
asio::awaitable<Result<ProjectContextSummary>> project_context_add_material(ContextResources context,
                                                                            DocumentUpload upload);
asio::awaitable<Result<ProjectContextSummary>> project_context_remove_material(ContextResources context,
                                                                               std::string project_id,
                                                                               std::string material_id);
// The file work of project_context_clone, on the sequence, after the target id was checked: copies
// the source's stored context (and its own documents, unless it follows a preset) to the target, or
// removes whatever it made when a step fails.
Result<ProjectContextSummary> clone_project_context(const ContextResources& context, const std::string& source,
                                                    const std::string& target);
asio::awaitable<Result<ProjectContextSummary>> project_context_clone(ContextResources context,
                                                                     std::string source_project_id,
                                                                     std::string target_project_id);
asio::awaitable<Status> project_context_discard(ContextResources context, std::vector<std::string> project_ids);

}  // namespace kestro::context
