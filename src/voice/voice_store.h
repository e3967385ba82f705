// State of the listen feature.
#pragma once

#include "base/async/mutex.h"

namespace kestro::voice {

// State object registered at start-up: no listen session, the status idle.
class VoiceStore {
 public:
  // LIBRARY_WRITE, the local transcript store's write permit: one holder at a time. The transcript
  // intake of a listen session holds it while it writes transcripts, removing a deleted session's
  // transcripts only tries it, and account deletion holds it across its local clean-up, so that
  // an account's transcript folder is never deleted while a transcript is being written into it.
  async::Mutex<>& library_write() { return library_write_; }

 private:
  async::Mutex<> library_write_;
};

}  // namespace kestro::voice
