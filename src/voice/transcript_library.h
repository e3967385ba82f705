// The local transcript store's write permit.
#pragma once

#include "base/async/mutex.h"

namespace kestro::voice {

// LIBRARY_WRITE: one holder at a time, process-wide. The transcript intake of a listen session
// holds it while it writes transcripts, removing a deleted session's transcripts only tries it,
// and account deletion holds it across its local clean-up, so that an account's transcript
// folder is never deleted while a transcript is being written into it.
inline async::Mutex<>& library_write() {
  static auto* lock = new async::Mutex<>();  // never destroyed: a task may still hold it at exit
  return *lock;
}

}  // namespace kestro::voice
