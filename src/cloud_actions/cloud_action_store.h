// CloudActionStore: the cloud actions this application runs at this moment. Every path that
// starts an action registers it first and holds the returned ActiveAction until the action has
// ended; the guard carries the action's cancel signal, a watched boolean that only ever moves
// from false to true.
//
//   auto begun = store.begin(request.id, owner, request.kind);
//   ActiveAction action = KESTRO_TRY(std::move(begun));   // ACTION_ALREADY_RUNNING, ACTION_QUEUE_FULL
//   ... run it, watching action.cancel_receiver() ...
//   // the guard's drop unregisters the action and closes its signal
//
// Admission: one id runs once at a time (whatever the account), and one account runs at most two
// actions per class: text, screen, document and summary in one, live_answer, question_detection
// and context_compression in the other. A third is refused, not queued.
//
// The store's lock is held for one map operation, never while waiting, and no other lock is taken
// under it. An operation that fails unexpectedly while holding it leaves the store unusable
// (ACTION_STATE_UNAVAILABLE from then on): its map may be half-changed.
//
// verify_owner and settle guard a running action against a change of account.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/time/clock.h"
#include "src/account/platform_http.h"
#include "src/cloud_actions/action_records.h"

namespace kestro::cloud_actions {

// Running actions per account and class.
inline constexpr std::size_t kRunningPerClass = 2;

namespace detail {
struct StoreState;
}  // namespace detail

// A registered action. Not copyable; dropping it unregisters the action, and receivers of its
// signal then see the channel closed.
class ActiveAction {
 public:
  ActiveAction(ActiveAction&& other) noexcept = default;
  ActiveAction& operator=(ActiveAction&& other) noexcept;
  ActiveAction(const ActiveAction&) = delete;
  ActiveAction& operator=(const ActiveAction&) = delete;
  ~ActiveAction();

  const codec::Uuid& id() const { return id_; }
  // The action's cancel signal: true once cancellation was asked for.
  const async::WatchReceiver<bool>& cancel_receiver() const { return receiver_; }
  bool cancel_requested() const { return *receiver_.borrow(); }

 private:
  friend class CloudActionStore;
  ActiveAction(std::shared_ptr<detail::StoreState> store, async::WatchReceiver<bool> receiver, codec::Uuid id)
      : store_(std::move(store)), receiver_(std::move(receiver)), id_(id) {}
  void release();

  std::shared_ptr<detail::StoreState> store_;  // none once moved from
  async::WatchReceiver<bool> receiver_;
  codec::Uuid id_;
};

class CloudActionStore {
 public:
  CloudActionStore();
  CloudActionStore(const CloudActionStore&) = delete;
  CloudActionStore& operator=(const CloudActionStore&) = delete;

  // Registers a running action: ACTION_STATE_UNAVAILABLE, ACTION_ALREADY_RUNNING or
  // ACTION_QUEUE_FULL, and then nothing is registered.
  Result<ActiveAction> begin(const codec::Uuid& id, const codec::Uuid& owner, ActionKind kind);

  // Asks one running action to cancel: true when it was found and signalled, false when no action
  // with that id runs here; ACCOUNT_CHANGED (signal untouched) when it belongs to another account.
  Result<bool> cancel(const codec::Uuid& id, const codec::Uuid& owner);

  // Asks every running action, of every account, to cancel. They stay registered until their
  // guards are dropped.
  Status cancel_all();

  // Exit: begin refuses from now on (APP_EXITING) and every running action is asked to cancel.
  void stop();

  // Returns once no action runs any more (their guards were dropped), or once the store became
  // unusable. Bound it with the runtime's timers (async::timeout, async::block_on).
  asio::awaitable<void> ended() const;

  // Actions registered now.
  std::size_t running() const;

 private:
  std::shared_ptr<detail::StoreState> state_;
};

// Checks that the transport's access token belongs to `owner`: AUTH_REQUIRED without a "sub"
// claim holding a UUID, ACCOUNT_CHANGED for another account.
Status verify_owner(const platform::PlatformTransport& transport, const codec::Uuid& owner);

// Waits until the platform's snapshot of a running action is final and returns it. Every
// `poll_interval` (or sooner, when the action's `expires_at` comes first) it renews the token,
// checks the owner and fetches a fresh snapshot. A cancel signal, seen at once, ends the wait with
// one remote cancellation, whose snapshot is returned whatever its status. A running snapshot
// without `expires_at` is INVALID_PLATFORM_RESPONSE; one past it, CLOUD_ACTION_PENDING. Whatever
// the outcome, a sign-out or another sign-in since the transport was made gives AUTH_REQUIRED.
// Waits on the runtime's timers; `clock` gives the current UTC time.
asio::awaitable<Result<ActionSnapshot>> settle(platform::PlatformTransport transport, codec::Uuid owner,
                                               ActionSnapshot snapshot, async::WatchReceiver<bool> cancel,
                                               std::chrono::nanoseconds poll_interval,
                                               const time::Clock& clock = time::system_clock());

}  // namespace kestro::cloud_actions
