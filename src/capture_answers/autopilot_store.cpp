/*
 * Hands out the pending capture once, drops it when its time is up, and builds the client for
 * own-key completions on demand. Both capture functions work on the runtime under its lock.
 */
#include "src/capture_answers/autopilot_store.h"

#include "src/capture_answers/errors.h"

namespace kestro::capture_answers {

Result<PendingCapture> take_pending_capture(AutopilotRuntime& runtime, std::string_view capture_id,
                                            const time::Clock& clock) {
  if (runtime.pending_capture) {
    // Age is tested before the id: a wrong id gives kCaptureMismatch at 599 s, but kCaptureGone
    // from 600 s on.
    if (clock.monotonic() - runtime.pending_capture->captured_at < kPendingCaptureLifetime) {
      if (runtime.pending_capture->id != capture_id) return Err(std::string(kCaptureMismatch));
      PendingCapture taken = std::move(*runtime.pending_capture);
      runtime.pending_capture.reset();
      return taken;
    }
    runtime.pending_capture.reset();
  }
  return Err(std::string(kCaptureGone));
}

http::HttpResult<http::Client> AutopilotStore::completion_client() {
  ThreadLock lock(client_mutex_);
  if (!completion_client_) {
    auto made = http::client_for(completion_client_options_);
    // Whichever client starts is kept, so a fallback stays for the store's life.
    if (!made) made = http::shared_client();
    if (!made) return made;
    completion_client_ = std::move(made).value();
  }
  return *completion_client_;
}

void expire_pending_capture(AutopilotStore& store, std::string_view capture_id) {
  store.with_runtime([capture_id](AutopilotRuntime& runtime) {
    if (runtime.pending_capture && runtime.pending_capture->id == capture_id) runtime.pending_capture.reset();
  });
}

}  // namespace kestro::capture_answers
