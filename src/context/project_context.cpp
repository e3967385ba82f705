/*
 * Builds the summary the commands reply with from a stored context, copying its settings and
 * working out whether it counts as modified.
 */
#include "src/context/project_context.h"

#include "base/text/unicode.h"

namespace kestro::context {

std::string default_context_language() { return "auto"; }

ProjectContextSummary ProjectContextSummary::from(const ProjectContext& context) {
  ProjectContextSummary summary;
  summary.mode = context.mode;
  summary.customInstructions = context.customInstructions;
  summary.job = context.job;
  summary.language = context.language;
  summary.responseLength = context.responseLength;
  // localFileName is left out, so the stored name does not reach the reply.
  for (const ProjectMaterial& material : context.materials) {
    summary.materials.push_back({material.id, material.fileName, material.mimeType, material.sizeBytes});
  }
  summary.presetId = context.presetId;
  // A linked project that merely stores another mode still reports the flag as stored; an unlinked
  // one with the flag false reports true as soon as its language is, say, "de".
  if (context.presetId) {
    summary.presetModified = context.presetModified;
  } else {
    // The job's brief is derived from its description and not looked at.
    summary.presetModified = context.presetModified || !text::is_blank(context.customInstructions) ||
                             !text::is_blank(context.job.link) || !text::is_blank(context.job.description) ||
                             context.mode != ContextMode::kInterview || !context.materials.empty() ||
                             context.language != default_context_language() ||
                             context.responseLength != ResponseLength::kBalanced;
  }
  return summary;
}

}  // namespace kestro::context
