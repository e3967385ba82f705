// A project's context: the settings that shape every answer given in the project (mode, custom
// instructions, job posting, output language, response length, up to five documents) and an
// optional link to a context preset. The stored form is what the context store writes and a preset
// embeds; the summary is what every context and preset command replies.
//
// Readers are tolerant of what is missing and strict about what is there: every key is optional
// and unknown keys are ignored, but a key given twice or a value of the wrong type fails the whole
// record (the context store then salvages what it can). Both records also read from a JSON array
// holding their values in key order. Readers do not check the limits below; the commands do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "src/context/context_modes.h"
#include "src/context/job_context.h"

namespace kestro::context {

// How long answers should be, in this order.
enum class ResponseLength : std::uint8_t { kConcise, kBalanced, kDetailed };

// Limits of one context, reported in every summary.
inline constexpr std::uint64_t kMaxMaterials = 5;
inline constexpr std::uint64_t kMaxMaterialBytes = 5'242'880;
inline constexpr std::uint64_t kMaxTotalMaterialBytes = 26'214'400;
inline constexpr std::uint64_t kMaxInstructionsChars = 5000;

// "auto": follow the system's preferred language.
std::string default_context_language();

// One stored document of a context.
struct ProjectMaterial {
  // "material-<pid>-<Unix time in ns>".
  std::string id;
  // The name the user gave, trimmed.
  std::string fileName;
  std::string mimeType;
  // The stored copy inside the context's documents folder: the id, ".", the stored extension.
  // Read from a file the user can edit: check it with plain_file_name before using it.
  std::string localFileName;
  // The uploaded size; counts towards the context's total.
  std::uint64_t sizeBytes = 0;

  bool operator==(const ProjectMaterial&) const = default;

  static constexpr auto describe() {
    using M = ProjectMaterial;
    return json::record("ProjectMaterial", json::field(&M::id, "id"), json::field(&M::fileName, "fileName"),
                        json::field(&M::mimeType, "mimeType"), json::field(&M::localFileName, "localFileName"),
                        json::field(&M::sizeBytes, "sizeBytes").optional());
  }
};

struct ProjectContext {
  ContextMode mode = ContextMode::kInterview;
  std::string customInstructions;
  JobContext job;
  std::string language = default_context_language();
  ResponseLength responseLength = ResponseLength::kBalanced;
  std::vector<ProjectMaterial> materials;
  std::optional<std::string> presetId;
  // While presetId is set: the project has settings of its own and uses them, not the preset's.
  bool presetModified = false;
  // Set by the store when it had to salvage a partly unreadable file; never written. The next
  // write keeps a backup of the file as it was.
  bool repaired = false;

  bool operator==(const ProjectContext&) const = default;

  static ProjectContext default_context() { return ProjectContext{}; }

  static constexpr auto describe() {
    using C = ProjectContext;
    return json::record("ProjectContext", json::field(&C::mode, "mode").optional(),
                        json::field(&C::customInstructions, "customInstructions").optional(),
                        json::field(&C::job, "job").optional(), json::field(&C::language, "language").optional(),
                        json::field(&C::responseLength, "responseLength").optional(),
                        json::field(&C::materials, "materials").optional(),
                        json::field(&C::presetId, "presetId").optional(),
                        json::field(&C::presetModified, "presetModified").optional());
  }
};

struct ProjectMaterialSummary {
  std::string id;
  std::string fileName;
  std::string mimeType;
  std::uint64_t sizeBytes = 0;

  static constexpr auto describe() {
    using S = ProjectMaterialSummary;
    return json::record("ProjectMaterialSummary", json::field(&S::id, "id"), json::field(&S::fileName, "fileName"),
                        json::field(&S::mimeType, "mimeType"), json::field(&S::sizeBytes, "sizeBytes"));
  }
};

// A document whose stored copy is gone.
struct MissingMaterial {
  std::string id;
  std::string fileName;

  bool operator==(const MissingMaterial&) const = default;

  static constexpr auto describe() {
    using M = MissingMaterial;
    return json::record("MissingMaterial", json::field(&M::id, "id"), json::field(&M::fileName, "fileName"));
  }
};

// The reply of the context and preset commands, sent as compact JSON.
struct ProjectContextSummary {
  ContextMode mode = ContextMode::kInterview;
  std::string customInstructions;
  JobContext job;
  std::string language;
  ResponseLength responseLength = ResponseLength::kBalanced;
  std::vector<ProjectMaterialSummary> materials;
  std::uint64_t maxMaterials = kMaxMaterials;
  std::uint64_t maxMaterialBytes = kMaxMaterialBytes;
  std::uint64_t maxTotalMaterialBytes = kMaxTotalMaterialBytes;
  std::uint64_t maxInstructionsChars = kMaxInstructionsChars;
  std::uint64_t maxJobDescriptionChars = kMaxJobDescriptionChars;
  std::optional<std::string> presetId;
  bool presetModified = false;
  // Only the status reply sets it; the key is left out otherwise.
  std::optional<std::vector<MissingMaterial>> missingMaterials;

  // The summary of `context`. presetModified is the stored flag while a preset is linked; without
  // one it also tells whether any setting differs from the defaults.
  static ProjectContextSummary from(const ProjectContext& context);

  static constexpr auto describe() {
    using S = ProjectContextSummary;
    return json::record("ProjectContextSummary", json::field(&S::mode, "mode"),
                        json::field(&S::customInstructions, "customInstructions"), json::field(&S::job, "job"),
                        json::field(&S::language, "language"), json::field(&S::responseLength, "responseLength"),
                        json::field(&S::materials, "materials"), json::field(&S::maxMaterials, "maxMaterials"),
                        json::field(&S::maxMaterialBytes, "maxMaterialBytes"),
                        json::field(&S::maxTotalMaterialBytes, "maxTotalMaterialBytes"),
                        json::field(&S::maxInstructionsChars, "maxInstructionsChars"),
                        json::field(&S::maxJobDescriptionChars, "maxJobDescriptionChars"),
                        json::field(&S::presetId, "presetId"), json::field(&S::presetModified, "presetModified"),
                        json::field(&S::missingMaterials, "missingMaterials").skip_if_none());
  }
};

}  // namespace kestro::context

template <>
struct kestro::json::Describe<kestro::context::ResponseLength> {
  static constexpr auto describe() {
    using R = kestro::context::ResponseLength;
    return json::enumeration("ResponseLength", json::named(R::kConcise, "concise"),
                             json::named(R::kBalanced, "balanced"), json::named(R::kDetailed, "detailed"));
  }
};
