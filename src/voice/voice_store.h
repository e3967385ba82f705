// State of the listen feature.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/mutex.h"
#include "src/voice/transcript_store.h"

namespace kestro::voice {

// The Listen session in progress.
struct VoiceSession {
  // The session's id, lower-case hyphenated.
  std::string id;
};

// What the runtime lock guards: the current Listen session, if any.
struct VoiceRuntime {
  std::optional<VoiceSession> session;
};

// State object registered at start-up: no listen session, the status idle.
//
// Lock order: outer(), then runtime(), then the transcript library's write permit. Removing the
// transcripts of deleted sessions only tries each of them.
class VoiceStore {
 public:
  // Held by whoever starts or ends a Listen session across the whole change; guards no data.
  async::Mutex<>& outer() { return outer_; }
  // The session slot.
  async::Mutex<VoiceRuntime>& runtime() { return runtime_; }

  // The local transcripts of this process.
  const std::shared_ptr<TranscriptLibrary>& transcripts() const { return transcripts_; }

  // The local transcript store's write permit: one holder at a time. The transcript intake of a
  // listen session holds it while it writes transcripts, removing a deleted session's
  // transcripts only tries it, and account deletion holds it across its local clean-up, so that
  // an account's transcript folder is never deleted while a transcript is being written into it.
  async::Mutex<>& library_write() { return transcripts_->write_permit(); }

 private:
  async::Mutex<> outer_;
  async::Mutex<VoiceRuntime> runtime_;
  std::shared_ptr<TranscriptLibrary> transcripts_ = std::make_shared<TranscriptLibrary>();
};

}  // namespace kestro::voice
