// The language detector of this machine: CLD2 for languages, ICU for the script of a character.
#pragma once

#include "src/ai_contract/output_language.h"

namespace kestro::ai {

// Built on first use; read-only afterwards, so it may serve any thread.
const LanguageDetector& system_language_detector();

}  // namespace kestro::ai
