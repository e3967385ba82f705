// The state object of screen capture answers: created once at start-up, registered with the
// application and shared by the capture commands. It holds the runtime behind the runtime lock;
// the pending capture and the loaded profile live there. Beside it, with a lock of its own, the
// running-analysis slot, which sign-out and account deletion cancel too.
//
// The runtime lock is held only for a few statements, never across a wait for the user, for
// recognition or for the network. Nothing else is taken while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/mutex.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "base/http/client.h"
#include "base/time/clock.h"
#include "src/capture_answers/analysis_cancellation.h"
#include "src/capture_answers/capture_profile.h"
#include "src/capture_answers/capture_types.h"
#include "src/context/context_modes.h"
#include "src/context/project_context.h"

namespace kestro::capture_answers {

// How long a capture is kept for its answer, counted from the moment its screenshot was complete.
inline constexpr std::chrono::seconds kPendingCaptureLifetime{600};

// The system prompt, output language, response length and mode of an own-key answer.
struct PreparedSession {
  std::string system_prompt;
  std::string output_language;
  context::ResponseLength response_length = context::ResponseLength::kBalanced;
  context::ContextMode mode = context::ContextMode::kInterview;

  bool operator==(const PreparedSession&) const = default;
};

struct AutopilotRuntime {
  // The one capture kept for answering; a new capture replaces it.
  std::optional<PendingCapture> pending_capture;
  // The profile, once a readable file gave one; kept for the life of the process.
  std::optional<AutopilotProfile> profile;
  // The last own-key preparation, the scope hash and the mode prompt it was built from.
  std::optional<PreparedSession> prepared_session;
  std::uint64_t prepared_scope_hash = 0;
  std::string prepared_mode_prompt;
};

// The platform's built-in prompts of the context modes, by the mode's JSON name, and the monotonic
// instant they were checked before they were fetched; empty until the first fetch.
struct ModePromptCache {
  std::optional<std::chrono::nanoseconds> checked_at;
  std::map<std::string, std::string> prompts;
};

// The client of own-key completion requests: 8 s to connect, then at most 300 s of silence while a
// reply arrives, and no limit on the request as a whole (each request sets its own).
inline http::ClientOptions completion_client_options() {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(8);
  options.read_timeout = std::chrono::seconds(300);
  return options;
}

class AutopilotStore {
 public:
  // `completion_client` differs from completion_client_options() only in tests (an authority of
  // their own).
  explicit AutopilotStore(http::ClientOptions completion_client = completion_client_options())
      : completion_client_options_(std::move(completion_client)) {}

  // Calls `fn(runtime)` under the runtime lock and returns what it returns.
  template <class F>
  decltype(auto) with_runtime(F&& fn) {
    ThreadLock lock(runtime_lock_);
    return std::forward<F>(fn)(runtime_);
  }

  const std::shared_ptr<RunningAnalysis>& running_analysis() const { return running_analysis_; }

  // Around the mode-prompt cache; held across its fetch, so concurrent preparations fetch once.
  async::Mutex<ModePromptCache>& mode_prompts() { return mode_prompts_; }
  // Serialises preparations of own-key sessions (prepare_session: the mode prompts come first, in
  // a step of their own).
  async::Mutex<>& preparation_lock() { return preparation_lock_; }

  // The client of own-key completion requests, started on first use; when it cannot start with
  // its options, the process's client with the default ones. A failure to start is not kept.
  http::HttpResult<http::Client> completion_client();

 private:
  ThreadMutex runtime_lock_;  // the runtime lock
  AutopilotRuntime runtime_ KESTRO_GUARDED_BY(runtime_lock_);
  const std::shared_ptr<RunningAnalysis> running_analysis_ = std::make_shared<RunningAnalysis>();
  async::Mutex<ModePromptCache> mode_prompts_;
  async::Mutex<> preparation_lock_;
  const http::ClientOptions completion_client_options_;
  ThreadMutex client_mutex_;
  std::optional<http::Client> completion_client_ KESTRO_GUARDED_BY(client_mutex_);
};

// Takes the pending capture `capture_id` out of `runtime` (the caller holds the runtime lock).
// Another capture's id gives kCaptureMismatch and leaves it in place. A capture whose lifetime has
// run out (monotonic reading of `clock`) is dropped; then, and without one, kCaptureGone.
Result<PendingCapture> take_pending_capture(AutopilotRuntime& runtime, std::string_view capture_id,
                                            const time::Clock& clock = time::system_clock());

// The expiry of a stored capture: drops the pending capture when it is still `capture_id`.
void expire_pending_capture(AutopilotStore& store, std::string_view capture_id);

}  // namespace kestro::capture_answers
