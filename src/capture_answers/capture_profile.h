// The capture profile and the feature's status.
//
// The profile, "autopilot-profile.json" in the application data directory, keeps answer
// preferences and a list of reference documents (stored in the folder "ai-materials" beside it).
// No command edits it: it is loaded once, repaired (the model is always the default one, a
// legacy inline CV becomes a document, an unreadable file is moved aside) and reported by
// `autopilot_status`. Nothing of the cloud road of an answer depends on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/ai/provider_catalogue.h"
#include "src/ai/provider_rules.h"

namespace kestro::capture_answers {

inline constexpr std::string_view kProfileFile = "autopilot-profile.json";
inline constexpr std::string_view kProfileMaterialsFolder = "ai-materials";

inline constexpr std::string_view default_mode = "auto";
inline constexpr std::string_view default_answer_style = "auto";
// The model the profile always names: Groq's default.
inline constexpr std::string_view default_model = ai::kDefaultGroqModel;
inline constexpr std::string_view default_thinking_level = "minimal";

// A reference document of the profile.
struct AutopilotMaterial {
  std::string id;
  std::string file_name;  // the name the user knew the document by
  std::string mime_type;
  std::string local_file_name;  // the stored file's name in "ai-materials"

  static constexpr auto describe() {
    using M = AutopilotMaterial;
    return json::record("AutopilotMaterial", json::field(&M::id, "id"), json::field(&M::file_name, "fileName"),
                        json::field(&M::mime_type, "mimeType"), json::field(&M::local_file_name, "localFileName"));
  }
};

// The saved profile. Every key is optional on reading; the legacy CV keys are read, never written.
struct AutopilotProfile {
  std::vector<AutopilotMaterial> materials;
  std::string custom_instructions;
  std::string mode{default_mode};
  std::string answer_style{default_answer_style};
  std::string model{default_model};
  std::string thinking_level{default_thinking_level};
  std::optional<std::string> cv_file_name;
  std::optional<std::string> cv_text;

  static constexpr auto describe() {
    using P = AutopilotProfile;
    return json::record("AutopilotProfile", json::field(&P::materials, "materials").optional(),
                        json::field(&P::custom_instructions, "customInstructions").optional(),
                        json::field(&P::mode, "mode").optional(),
                        json::field(&P::answer_style, "answerStyle").optional(),
                        json::field(&P::model, "model").optional(),
                        json::field(&P::thinking_level, "thinkingLevel").optional(),
                        json::field(&P::cv_file_name, "cvFileName").skip_writing(),
                        json::field(&P::cv_text, "cvText").skip_writing());
  }
};

AutopilotProfile default_profile();

// A document as the status shows it.
struct MaterialSummary {
  std::string id;
  std::string file_name;
  std::string mime_type;

  static constexpr auto describe() {
    using M = MaterialSummary;
    return json::record("MaterialSummary", json::field(&M::id, "id"), json::field(&M::file_name, "fileName"),
                        json::field(&M::mime_type, "mimeType"));
  }
};

// A document the preparation of an own-key session could not find.
struct MissingMaterial {
  std::string id;
  std::string file_name;

  static constexpr auto describe() {
    using M = MissingMaterial;
    return json::record("MissingMaterial", json::field(&M::id, "id"), json::field(&M::file_name, "fileName"));
  }
};

// The reply of `autopilot_status`.
struct AutopilotStatus {
  bool cloud_configured = false;
  bool api_key_configured = false;
  std::string custom_instructions;
  std::vector<MaterialSummary> materials;
  std::string mode;
  std::string answer_style;
  std::string model;
  bool profile_configured = false;
  bool session_ready = false;
  std::optional<std::vector<std::string>> supported_output_languages;
  std::string thinking_level;
  // Only the preparation of an own-key session sets it.
  std::optional<std::vector<MissingMaterial>> missing_materials;

  static constexpr auto describe() {
    using S = AutopilotStatus;
    return json::record("AutopilotStatus", json::field(&S::cloud_configured, "cloudConfigured"),
                        json::field(&S::api_key_configured, "apiKeyConfigured"),
                        json::field(&S::custom_instructions, "customInstructions"),
                        json::field(&S::materials, "materials"), json::field(&S::mode, "mode"),
                        json::field(&S::answer_style, "answerStyle"), json::field(&S::model, "model"),
                        json::field(&S::profile_configured, "profileConfigured"),
                        json::field(&S::session_ready, "sessionReady"),
                        json::field(&S::supported_output_languages, "supportedOutputLanguages"),
                        json::field(&S::thinking_level, "thinkingLevel"),
                        json::field(&S::missing_materials, "missingMaterials").skip_if_none());
  }
};

// The written form: pretty JSON with two-space indentation, without the legacy keys.
std::string profile_text(const AutopilotProfile& profile);

// Loads the profile of `data_directory` into `profile` unless it holds one already. A missing file
// leaves it empty; an unreadable file is logged and leaves it empty; a file that is no profile is
// moved to "autopilot-profile.json.corrupt" and leaves it empty. A loaded profile gets the default
// model and, when it has no documents, its legacy CV as a document in "ai-materials"; when either
// changed it, the file is written again. Failures are logged, never returned. The caller holds
// the runtime lock (AutopilotStore), so that one caller at a time loads and repairs. Blocking.
void ensure_profile_loaded(const std::filesystem::path& data_directory, std::optional<AutopilotProfile>& profile,
                           const time::Clock& clock = time::system_clock());

// The status of the loaded profile (the defaults without one). The caller holds the runtime's lock.
// `own_key`: the own-key provider that answers in place of the cloud road, if any; it makes
// "apiKeyConfigured" true and gives the output languages its model writes (none: any).
AutopilotStatus status_from_runtime(const std::optional<AutopilotProfile>& profile, bool session_ready,
                                    bool cloud_configured,
                                    const std::optional<ai::OwnKeyModel>& own_key = std::nullopt);

}  // namespace kestro::capture_answers
