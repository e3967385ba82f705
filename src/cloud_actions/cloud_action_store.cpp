/*
 * Keeps the table of running actions and waits for remote ones to finish. Registering puts the
 * sending half of a cancel signal in a mutex-guarded map and gives the receiving half to an
 * ActiveAction guard, whose release erases the entry and wakes those waiting for the map to empty.
 * Signals are sent after the lock is dropped, on copies of the senders. An exception under the
 * lock marks the state unusable, which later operations check before they touch the map. Apart
 * from the map, settle polls the platform until an action is final, cancelled or expired, using
 * verify_owner after each token renewal.
 */
#include "src/cloud_actions/cloud_action_store.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async/race.h"
#include "base/async/time.h"
#include "base/core/thread_mutex.h"
#include "base/time/rfc3339.h"
#include "src/account/tokens.h"
#include "src/commands/errors.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/remote_actions.h"

namespace kestro::cloud_actions {

namespace detail {

struct StoreEntry {
  codec::Uuid owner;
  bool session_class = false;  // live_answer, question_detection, context_compression
  async::WatchSender<bool> cancel;
};

// Shared by the store and every guard it hands out, so a guard can still unregister itself after
// the store object is gone.
struct StoreState {
  ThreadMutex mutex;  // guards everything below
  bool unusable KESTRO_GUARDED_BY(mutex) = false;
  bool stopped KESTRO_GUARDED_BY(mutex) = false;  // begin refuses from then on
  std::unordered_map<codec::Uuid, StoreEntry> running KESTRO_GUARDED_BY(mutex);
  // Replaced each time an action left `running`: wakes the waits of ended().
  async::WatchSender<bool> released = async::watch(false).first;
};

}  // namespace detail

namespace {

bool in_session_class(ActionKind kind) {
  return kind == ActionKind::kLiveAnswer || kind == ActionKind::kQuestionDetection ||
         kind == ActionKind::kContextCompression;
}

// Time from `now` until `at`; a span too long to count in nanoseconds is counted as the longest.
std::chrono::nanoseconds until(const time::Timestamp& at, const time::Timestamp& now) {
  // 2^32 s is about 4.29e18 ns, which fits the signed 64-bit limit of about 9.22e18, so the
  // conversion to nanoseconds cannot overflow.
  constexpr std::int64_t kLongest = std::int64_t{1} << 32;  // seconds, far beyond any poll interval
  const std::int64_t seconds = at.seconds - now.seconds;
  if (seconds > kLongest) return std::chrono::seconds(kLongest);
  if (seconds < -kLongest) return -std::chrono::seconds(kLongest);
  return std::chrono::seconds(seconds) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(at.nanos) - static_cast<std::int64_t>(now.nanos));
}

}  // namespace

ActiveAction& ActiveAction::operator=(ActiveAction&& other) noexcept {
  if (this != &other) {
    // The action held so far is unregistered before its store and id are overwritten; afterwards
    // its entry could no longer be found.
    release();
    store_ = std::move(other.store_);
    receiver_ = std::move(other.receiver_);
    id_ = other.id_;
  }
  return *this;
}

ActiveAction::~ActiveAction() { release(); }

void ActiveAction::release() {
  // Empty after a move or an earlier release, which makes a second call harmless.
  if (!store_) return;
  std::optional<detail::StoreEntry> removed;  // its sender goes after the lock is released
  {
    ThreadLock lock(store_->mutex);
    if (!store_->unusable) {
      try {
        // begin refuses an id that is already in the map, so the entry found is this guard's own.
        auto entry = store_->running.find(id_);
        if (entry != store_->running.end()) {
          removed.emplace(std::move(entry->second));
          store_->running.erase(entry);
        }
      } catch (...) {
        store_->unusable = true;
      }
    }
  }
  // Sent after the erase, since a waiter woken earlier could still see the entry and go back to
  // sleep. It is sent for an unusable store too, where the waiter looks again and finds the state
  // settled.
  store_->released.send_replace(true);
  store_.reset();
}

CloudActionStore::CloudActionStore() : state_(std::make_shared<detail::StoreState>()) {}

// The checks and the insertion share one hold of the lock, so two simultaneous calls cannot both
// take the last place or the same id.
Result<ActiveAction> CloudActionStore::begin(const codec::Uuid& id, const codec::Uuid& owner, ActionKind kind) {
  const bool session_class = in_session_class(kind);
  ThreadLock lock(state_->mutex);
  // Tested before `unusable`, so a stopped store answers APP_EXITING even if it is also unusable.
  if (state_->stopped) return Err(std::string(app::kApplicationExiting));
  if (state_->unusable) return Err(std::string(kActionStateUnavailable));
  try {
    if (state_->running.contains(id)) return Err(std::string(kActionAlreadyRunning));
    const auto same = std::count_if(state_->running.begin(), state_->running.end(), [&](const auto& entry) {
      return entry.second.owner == owner && entry.second.session_class == session_class;
    });
    // Example: with a live answer and a question detection running for an owner, `same` is 2 and a
    // context compression is refused, while a kind of the other class or another owner's action is
    // still counted separately.
    if (static_cast<std::size_t>(same) >= kRunningPerClass) return Err(std::string(kActionQueueFull));
    auto [sender, receiver] = async::watch(false);
    state_->running.emplace(id, detail::StoreEntry{owner, session_class, std::move(sender)});
    return ActiveAction(state_, std::move(receiver), id);
  } catch (...) {
    state_->unusable = true;
    return Err(std::string(kActionStateUnavailable));
  }
}

Result<bool> CloudActionStore::cancel(const codec::Uuid& id, const codec::Uuid& owner) {
  std::optional<async::WatchSender<bool>> signal;
  {
    ThreadLock lock(state_->mutex);
    if (state_->unusable) return Err(std::string(kActionStateUnavailable));
    try {
      auto entry = state_->running.find(id);
      if (entry == state_->running.end()) return false;
      if (entry->second.owner != owner) return Err(std::string(kAccountChanged));
      // A copy of the sender, so the signal can be sent without the lock and remains valid if the
      // action is unregistered in between.
      signal.emplace(entry->second.cancel);
    } catch (...) {
      state_->unusable = true;
      return Err(std::string(kActionStateUnavailable));
    }
  }
  // Replaced even when already true, so that receivers waiting for a change wake.
  signal->send_replace(true);
  return true;
}

Status CloudActionStore::cancel_all() {
  std::vector<async::WatchSender<bool>> signals;
  {
    ThreadLock lock(state_->mutex);
    if (state_->unusable) return Err(std::string(kActionStateUnavailable));
    try {
      signals.reserve(state_->running.size());
      // Collects the actions registered at this moment; one that begins after the lock is released
      // is not signalled by this call.
      for (const auto& [id, entry] : state_->running) signals.push_back(entry.cancel);
    } catch (...) {
      state_->unusable = true;
      return Err(std::string(kActionStateUnavailable));
    }
  }
  for (auto& signal : signals) signal.send_replace(true);
  return {};
}

void CloudActionStore::stop() {
  {
    ThreadLock lock(state_->mutex);
    // Set before cancel_all, so no action slips through: a begin that took the lock earlier is in
    // the map and gets signalled, and a later one is refused.
    state_->stopped = true;
  }
  // A store left unusable still has its actions' guards, which end with their runs.
  (void)cancel_all();
}

namespace {

bool settled(detail::StoreState& state) {
  ThreadLock lock(state.mutex);
  // Unusable counts as settled because release no longer erases entries then, and the map might
  // never become empty.
  return state.unusable || state.running.empty();
}

asio::awaitable<void> all_released(std::shared_ptr<detail::StoreState> state) {
  // Subscribed before the first look: a release after it is seen by changed().
  async::WatchReceiver<bool> released = state->released.subscribe();
  while (!settled(*state)) {
    auto changed = released.changed();
    // The sender lives with the state, which this wait holds: changed() cannot fail.
    if (Status woken = co_await std::move(changed); !woken.ok()) co_return;
  }
}

}  // namespace

// Passes a copy of the shared state, so the wait does not refer to the store object itself.
asio::awaitable<void> CloudActionStore::ended() const { return all_released(state_); }

std::size_t CloudActionStore::running() const {
  ThreadLock lock(state_->mutex);
  return state_->running.size();
}

// The claim is parsed and compared as a UUID. A missing or malformed one asks for sign-in, while a
// valid one that differs means another account is signed in.
Status verify_owner(const platform::PlatformTransport& transport, const codec::Uuid& owner) {
  const auto subject = platform::token_claim(transport.access_token, "sub");
  if (!subject) return Err(std::string(kAuthRequired));
  auto account = codec::Uuid::parse(*subject);
  if (!account.ok()) return Err(std::string(kAuthRequired));
  if (*account != owner) return Err(std::string(kAccountChanged));
  return {};
}

asio::awaitable<Result<ActionSnapshot>> settle(platform::PlatformTransport transport, codec::Uuid owner,
                                               ActionSnapshot snapshot, async::WatchReceiver<bool> cancel,
                                               std::chrono::nanoseconds poll_interval, const time::Clock& clock) {
  // A snapshot that is already final skips the loop and goes straight to the session check below.
  while (snapshot.status == ActionStatus::kRunning) {
    // Read before any waiting, so a cancellation requested before this call, or during the renewal
    // and fetch of the previous round, is acted on at once.
    bool cancelling = *cancel.borrow();
    if (!cancelling) {
      if (!snapshot.expires_at) co_return Err(std::string(kInvalidPlatformResponse));
      const auto left = until(*snapshot.expires_at, time::Timestamp::from_wall(clock.wall()));
      if (left <= std::chrono::nanoseconds::zero()) co_return Err(std::string(kCloudActionPending));
      auto changed = cancel.changed();
      // Sleeps no further than the expiry: with a 2 s interval and 1.3 s left it wakes after 1.3
      // s, fetches once more, and gives CLOUD_ACTION_PENDING on the next round if the action still
      // runs and its expiry has not moved.
      auto elapsed = async::sleep(std::min(poll_interval, left));
      auto raced = async::race(std::move(changed), std::move(elapsed));
      auto winner = co_await std::move(raced);
      // A change can only be the request to cancel; a closed signal means the action's run is over.
      cancelling = winner.index() == 0;
    }
    if (cancelling) {
      auto cancel_call = cancel_remote(transport, snapshot.id);
      auto cancelled = co_await std::move(cancel_call);
      snapshot = KESTRO_CO_TRY(std::move(cancelled));
      // Leaves the loop whatever the status, so the snapshot returned after a cancellation may
      // still say running.
      break;
    }
    auto renew_call = platform::renew(&transport);
    auto renewed = co_await std::move(renew_call);
    KESTRO_CO_TRY(std::move(renewed));
    // Renewal can change the token in `transport`, so the owner is checked again before that token
    // is used to fetch.
    KESTRO_CO_TRY(verify_owner(transport, owner));
    auto fetch_call = snapshot_within(transport, snapshot.id, std::nullopt);
    auto fetched = co_await std::move(fetch_call);
    snapshot = KESTRO_CO_TRY(std::move(fetched));
  }
  // The session may have changed during the last request, after the owner check. A differing
  // generation discards the snapshot rather than returning it to a session that has ended.
  if (transport.session_generation && transport.session_generation->load() != transport.generation) {
    co_return Err(std::string(kAuthRequired));
  }
  co_return snapshot;
}

}  // namespace kestro::cloud_actions
