// State of the listen demo: the one preparation of the process, with the scenarios the platform
// prepared for it once they passed the recordings' check.
//
// The store is a blocking mutex held only for short in-memory steps that wait for nothing else,
// never across an await or a platform request; so a job of the Listen store's sequence may take it
// (voice_demo_play). A holder that fails by throwing poisons it: from then on every operation that
// needs it answers DEMO_NOT_READY.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/core/thread_annotations.h"
#include "base/core/thread_mutex.h"
#include "base/json/record.h"

namespace kestro::voice {

inline constexpr std::string_view kDemoNotReady = "DEMO_NOT_READY";

// One prepared demo question.
struct Scenario {
  // A demo listen session is started with it.
  std::string id;
  // Spoken in the recording; the demo session's transcript turn.
  std::string question;
  // The recording: a WAV file, base64 with the standard alphabet and padding.
  std::string audio_base64;

  static constexpr auto describe() {
    using S = Scenario;
    return json::record("Scenario", json::field(&S::id, "id"), json::field(&S::question, "question"),
                        json::field(&S::audio_base64, "audio_base64"));
  }
  friend bool operator==(const Scenario&, const Scenario&) = default;
};

// The platform's preparation reply, and voice_demo_prepare's.
struct PreparedDemo {
  std::vector<Scenario> scenarios;

  static constexpr auto describe() {
    return json::record("PreparedDemo", json::field(&PreparedDemo::scenarios, "scenarios"));
  }
  friend bool operator==(const PreparedDemo&, const PreparedDemo&) = default;
};

// The demo state of the process.
struct Preparation {
  std::string project_id;
  // None until the preparation has succeeded.
  std::optional<PreparedDemo> prepared;
  // Set to true (or dropped) to abandon the preparation while it runs.
  async::WatchSender<bool> cancel;
  // Names this preparation towards the platform and within the store.
  codec::Uuid id;
  // The account the demo was prepared for.
  codec::Uuid owner;
};

// State object registered by setup: no preparation.
class DemoStore {
 public:
  // The held store. A holder that leaves by an exception poisons the store.
  class Held {
   public:
    // A Held owns the store's lock for as long as it lives (moves included), which the analysis
    // cannot follow through a movable lock: its members are checked by hand.
    Held(Held&& other) noexcept = default;
    ~Held() KESTRO_NO_THREAD_SAFETY_ANALYSIS {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) store_->poisoned_ = true;
    }
    std::optional<Preparation>& operator*() const KESTRO_NO_THREAD_SAFETY_ANALYSIS { return store_->preparation_; }
    std::optional<Preparation>* operator->() const KESTRO_NO_THREAD_SAFETY_ANALYSIS {
      return &store_->preparation_;
    }

   private:
    friend class DemoStore;
    explicit Held(DemoStore* store)
        : store_(store), lock_(store->mutex_), exceptions_(std::uncaught_exceptions()) {}
    // Whether the store was poisoned before this holder took it.
    bool poisoned() const KESTRO_NO_THREAD_SAFETY_ANALYSIS { return store_->poisoned_; }

    DemoStore* store_;
    std::unique_lock<ThreadMutex> lock_;
    int exceptions_;
  };

  // The held store; DEMO_NOT_READY once it is poisoned.
  Result<Held> lock() {
    Held held(this);
    if (held.poisoned()) return Err(std::string(kDemoNotReady));
    return held;
  }

 private:
  ThreadMutex mutex_;
  bool poisoned_ KESTRO_GUARDED_BY(mutex_) = false;
  std::optional<Preparation> preparation_ KESTRO_GUARDED_BY(mutex_);
};

// Takes the preparation out of the held store, if any, and abandons it.
inline void cancel_preparation(std::optional<Preparation>& slot) {
  if (!slot) return;
  slot->cancel.send_replace(true);
  slot.reset();
}

}  // namespace kestro::voice
