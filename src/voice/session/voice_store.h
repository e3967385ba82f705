// State of the listen feature: the status the front end shows, the one active Listen session, and
// what lets a stop overtake a start still in progress.
//
// The store runs the sequence that owns that state. The status and the session slot (with the
// session's running capture and, once admitted, its platform session client) are the Listen
// sessions' (listen_sessions.h), changed only by their jobs on the store's sequence; the platform
// session clients keep their lease, rate windows and control record on the same sequence
// (cloud.h). A job reads, changes and copies; the longest one blocks on the audio server while a
// capture stops. No job waits for the network or for another task, so no caller waits longer than
// that for a job. What a caller does with a job's answer (publishing a status, ending a platform
// session) runs after the job.
//
//   auto reading = store->status();                 // a copy, made in a job
//   VoiceStatus now = co_await std::move(reading);
//
//   auto job = [store, id] {                        // several steps taken together
//     ListenSessions& sessions = store->sessions();
//     ...
//   };
//   auto done = co_await store->sequence().run(job);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async/mutex.h"
#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/sequence.h"
#include "base/async/watch.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/voice/cloud/lease.h"
#include "src/voice/session/listen_sessions.h"
#include "src/voice/transcripts/transcript_events.h"
#include "src/voice/transcripts/transcript_store.h"

namespace kestro::voice {

// State object registered at start-up: no listen session, the status idle.
class VoiceStore : public std::enable_shared_from_this<VoiceStore> {
 public:
  // `runtime` runs the store's sequence and outlives the store.
  explicit VoiceStore(async::Runtime& runtime);
  VoiceStore(const VoiceStore&) = delete;
  VoiceStore& operator=(const VoiceStore&) = delete;

  // The sequence of the store's state (and of its sessions' platform clients). The voice component
  // closes it at exit, after the tasks that use it.
  async::Sequence& sequence() const { return *sequence_; }
  const std::shared_ptr<async::Sequence>& shared_sequence() const { return sequence_; }
  // The status and the session slot; their jobs run on the sequence only (test builds check).
  ListenSessions& sessions() { return sessions_; }

  // Tells a start in progress that a stop was asked for, before the stop does anything else. A
  // start gives up when the announcement comes while it runs (while_starting), and a start that
  // has not yet installed its session installs nothing after it (stops_announced).
  void announce_stop();
  // How many stops were announced so far.
  std::uint64_t stops_announced() const { return stops_announced_.load(std::memory_order_acquire); }
  // Runs `start` unless a stop is announced first (announcements made before the call do not
  // count); an interrupted start is dropped where it stands and gives none. When both are ready
  // at once the stop wins.
  template <class T>
  asio::awaitable<std::optional<T>> while_starting(asio::awaitable<T> start) {
    async::WatchReceiver<std::monostate> interrupt = start_interrupt_.subscribe();
    auto interrupted = interrupt.changed();
    auto raced = co_await async::race(std::move(interrupted), std::move(start));
    if (raced.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(raced));
  }

  // The operations, each one job. Once the sequence closed (the program exits) they find the
  // store idle and change nothing.
  //
  // A copy of the status.
  asio::awaitable<VoiceStatus> status();
  // Moves the active session out, leaving none; the status is left as it is.
  asio::awaitable<std::optional<VoiceSession>> take_for_stop();
  // The platform session client of the installed session `session_id`, or none.
  asio::awaitable<std::shared_ptr<CloudSession>> current_cloud(std::string session_id);
  // Applies `change` while `session_id` is the installed session's; the changed status to publish
  // when it reported a change, none otherwise.
  asio::awaitable<std::optional<VoiceStatus>> change(std::string session_id, StatusChange change);

  // Runs `fn` at once as a job when the sequence is idle; none when it is busy or closed.
  template <class F>
  auto try_now(F fn) {
    return sequence_->try_run_now(std::move(fn));
  }

  // The local transcripts of this process.
  const std::shared_ptr<TranscriptLibrary>& transcripts() const { return transcripts_; }

 private:
  std::shared_ptr<async::Sequence> sequence_;
  ListenSessions sessions_;
  async::WatchSender<std::monostate> start_interrupt_;
  std::atomic<std::uint64_t> stops_announced_{0};
  std::shared_ptr<TranscriptLibrary> transcripts_ = std::make_shared<TranscriptLibrary>();
};

}  // namespace kestro::voice
