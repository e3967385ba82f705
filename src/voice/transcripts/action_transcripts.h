// The listen transcripts as the cloud actions read them: a window of turns for a request's local
// content, and a recording's start for a recovered answer.
#pragma once

#include <memory>

#include "src/cloud_actions/local_content.h"
#include "src/voice/transcripts/transcript_store.h"

namespace kestro::voice {

cloud_actions::TranscriptSource action_transcripts(std::shared_ptr<TranscriptLibrary> library);

}  // namespace kestro::voice
