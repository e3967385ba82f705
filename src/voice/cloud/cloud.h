// The client side of one platform listen session: its lease, its rate windows, the signals that
// tie it to the local session, and the control requests (heartbeat, pause, end) that steer it.
//
// Every listen request is a POST with a JSON body that goes through request_fenced: within 10 s
// it holds the account gate's work side (so no change of account overlaps it), gets a transport,
// checks that the token belongs to the session's owner, sends and reads the reply.
//
// Control requests are numbered without gaps. A request whose reply was lost keeps its number and
// kind and is sent again first by the next control of the session; only a reply for this session
// carrying exactly that number confirms it and replaces the lease.
//
// The session's state (the lease, the control record and the two rate windows) lives on the
// Listen store's sequence: it is read and changed only in short jobs there, never across a
// request. The controls of a session run one after the other, each to its end (control); the
// events are uploaded by the session's one upload task (event_upload.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/async/notify.h"
#include "base/async/rwlock.h"
#include "base/async/sequence.h"
#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "src/account/platform_http.h"
#include "src/voice/audio/audio.h"
#include "src/voice/cloud/lease.h"
#include "src/voice/cloud/reconnect.h"
#include "src/voice/session/voice_status.h"

namespace kestro::platform {
class PlatformStore;
}

namespace kestro::voice {

inline constexpr std::string_view kInvalidSequence = "INVALID_SEQUENCE";
inline constexpr std::string_view kSessionsPath = "sessions";
inline constexpr std::string_view kDemoSessionsPath = "listen-demo/sessions";
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kPause = "pause";
inline constexpr std::string_view kEnd = "end";

// What the listen requests need of the running application.
struct CloudContext {
  // The status, the store and the host clock (kestro_audio_host_time_ns's stand-in).
  VoiceContext voice;
  // The platform store, or null before setup made it.
  std::function<std::shared_ptr<platform::PlatformStore>()> platform;
  // The time limit of one request and of one attempt of a retried request.
  std::chrono::nanoseconds request_limit = kRequestLimit;
};

// The host-clock span of captured audio a lease covers: the capture's own window, shared with the
// audio side of the session. Each value is stored with release and loaded with acquire ordering;
// the two are not updated together.
using LeaseWindow = CaptureWindow;

// A window that lets nothing through yet.
std::shared_ptr<LeaseWindow> closed_window();

// After a new lease: the window covers `left` more from now on the host clock. A covered stretch
// that has not yet expired keeps its start.
void renew_window(LeaseWindow& window, std::chrono::nanoseconds left, const time::Clock& clock);

// The control request sent but not yet confirmed.
struct PendingControl {
  std::uint64_t seq = 0;
  std::string kind;
  std::uint64_t sent_at_ns = 0;  // host clock, when first sent
};

// The controls' part of a session's state: the current lease, replaced whole by each confirmed
// control, and the control sent but not yet confirmed.
struct ControlBook {
  Lease lease;
  std::optional<PendingControl> pending;
};

// The path of a control request: "sessions/<id>/<kind>".
std::string control_path(const codec::Uuid& session_id, std::string_view kind);

// One platform request of a listen session, as described at the top, with the body read as a
// lease: INVALID_PLATFORM_RESPONSE when it does not read, NETWORK_UNAVAILABLE when the time limit
// passes first, AUTH_REQUIRED or ACCOUNT_CHANGED when the credentials are not `owner`'s, the
// transport's codes unchanged. With `skip_fence` the account gate is not taken.
asio::awaitable<Result<Lease>> request_fenced(CloudContext context, std::string path, json::Value body,
                                              codec::Uuid owner, bool skip_fence);
asio::awaitable<Result<Lease>> request(CloudContext context, std::string path, json::Value body, codec::Uuid owner);

// The steps of request_fenced up to the whole reply body, as text and unread, without a time
// limit of its own: for requests whose reply is not a lease or whose limit is another.
asio::awaitable<Result<std::string>> exchange_fenced(CloudContext context, std::string path, json::Value body,
                                                     codec::Uuid owner, bool skip_fence);

// The signed-in account's transport when the account is `owner`; AUTH_REQUIRED or ACCOUNT_CHANGED
// otherwise, and the transport's own errors unchanged.
asio::awaitable<Result<platform::PlatformTransport>> owner_transport(std::shared_ptr<platform::PlatformStore> store,
                                                                     codec::Uuid owner);

// A POST of `body` to `path` as `owner`, up to the reply's headers (its body unread).
asio::awaitable<Result<http::Response>> post_as_owner(std::shared_ptr<platform::PlatformStore> store, std::string path,
                                                      json::Value body, codec::Uuid owner);

// The account gate's work side, held for one request; none with `skip_fence`.
asio::awaitable<std::optional<async::RwReadGuard<>>> fence(std::shared_ptr<platform::PlatformStore> store,
                                                           bool skip_fence);

// The open request: "sessions" {id}, or "listen-demo/sessions" {id, scenario_id} for a demo,
// retried (reconnect::retry, budget 10 s) until the stop signal. Each NETWORK_UNAVAILABLE sets the
// window's until_ns to 0. The lease's round trip is the duration of the attempt that succeeded.
asio::awaitable<Result<Lease>> open_session(CloudContext context, codec::Uuid session_id, codec::Uuid owner,
                                            std::optional<std::string> demo_scenario_id,
                                            async::WatchReceiver<bool> stop, std::shared_ptr<LeaseWindow> window);

class CloudSession : public std::enable_shared_from_this<CloudSession> {
 public:
  struct Options {
    codec::Uuid id;
    codec::Uuid owner;
    Lease lease;
    std::filesystem::path marker;
    std::shared_ptr<LeaseWindow> window;
    async::WatchReceiver<bool> stop;
    async::WatchReceiver<bool> finishing;
    // The monotonic instant the rate windows are restored at.
    std::chrono::nanoseconds now{0};
    // Where the session's state lives: the Listen store's sequence.
    std::shared_ptr<async::Sequence> sequence;
  };

  explicit CloudSession(Options options);

  const codec::Uuid& id() const { return id_; }
  const codec::Uuid& owner() const { return owner_; }
  const std::filesystem::path& marker() const { return marker_; }
  const std::shared_ptr<LeaseWindow>& window() const { return window_; }
  const async::WatchReceiver<bool>& stop() const { return stop_; }
  const async::WatchReceiver<bool>& finishing() const { return finishing_; }
  async::WatchReceiver<bool> reconnecting() const { return reconnecting_.subscribe(); }
  async::WatchReceiver<std::uint64_t> generation() const { return generation_.subscribe(); }
  std::uint64_t generation_value() const { return *generation_.borrow(); }
  bool reconnecting_value() const { return *reconnecting_.borrow(); }

  // A copy of the current lease.
  asio::awaitable<Lease> lease();
  // A finished action of the pacing window (the auto answers' or the classifications') counts
  // for the next 60 s.
  asio::awaitable<void> record_turn(bool auto_answer, std::chrono::nanoseconds now);
  // The wait before one more action of that window may start, against the lease's limit; the
  // window's error for a limit of zero.
  asio::awaitable<Result<std::chrono::nanoseconds>> turn_delay(bool auto_answer, std::chrono::nanoseconds now);
  // Whether a classification could start now with `reserve` of the lease's limit kept back.
  asio::awaitable<bool> spare_classifications(std::uint64_t reserve, std::chrono::nanoseconds now);
  // The last transcript event number the platform acknowledged, and its advance by an upload.
  asio::awaitable<std::uint64_t> acknowledged();
  asio::awaitable<void> acknowledge(std::uint64_t seq);
  // Wakes the heartbeat loop for a heartbeat now.
  async::Notify& probe() { return probe_; }

  // Stores `value` only when it differs, and only then wakes the watchers; whether it changed.
  bool set_reconnecting(bool value);
  // One more confirmed heartbeat (wrapping); wakes every watcher.
  void advance_generation();

  // One control of `kind` ("heartbeat", "pause", "end"), after the one running: the unconfirmed
  // control first, then this one; after a confirmed end the marker of this session is cleared,
  // after a confirmed heartbeat the lease window, the reconnecting flag, the generation and the
  // credit budget follow the new lease.
  asio::awaitable<Status> control(CloudContext context, std::string kind);
  // Ends the platform session, each attempt in the store's start turn, retrying within 120 s.
  asio::awaitable<Status> end(CloudContext context, bool skip_fence);

  // The session's state, in jobs of its sequence only (test builds check).
  struct State {
    ControlBook controls;
    std::uint64_t acknowledged = 0;
    RateWindow classification;
    RateWindow auto_answer;
  };
  State& state_on_sequence();
  async::Sequence& sequence() const { return *sequence_; }
  // The controls' part of the state, for advance_control.
  std::shared_ptr<ControlBook> controls_book() { return {state_, &state_->controls}; }

 private:
  codec::Uuid id_;
  codec::Uuid owner_;
  std::filesystem::path marker_;
  std::shared_ptr<LeaseWindow> window_;
  async::WatchReceiver<bool> stop_;
  async::WatchReceiver<bool> finishing_;
  async::WatchSender<bool> reconnecting_;
  async::WatchSender<std::uint64_t> generation_;
  async::Notify probe_;
  std::shared_ptr<async::Sequence> sequence_;
  async::SequenceChecker checker_;
  std::shared_ptr<State> state_;  // on sequence_
  // One control at a time: a control holds it from its first request to its last.
  async::Mutex<> controls_;
};

// One attempt of a control request of `kind` with number `seq`. `ungated` is set for the single
// re-send of an unconfirmed heartbeat on the way to another kind of control.
using SendControl = std::function<asio::awaitable<Result<Lease>>(std::string kind, std::uint64_t seq, bool ungated)>;

// The sequencing step of a control, run by one control at a time: the unconfirmed control of
// `book` first, then a new one numbered from the stored lease's control_seq. A reply for another
// session or another number is INVALID_LEASE and leaves record and lease as they were. `book` is
// read and changed only in jobs of `sequence`.
asio::awaitable<Status> advance_control(async::Sequence* sequence, std::shared_ptr<ControlBook> book,
                                        codec::Uuid session_id, std::string kind, SendControl send,
                                        const time::Clock* clock);

// The heartbeat request of a session: retried within `budget` while neither the stop signal is
// set nor `outer` changes (ACTION_CANCELLED); every NETWORK_UNAVAILABLE marks the session as
// reconnecting and its lease window as lapsed.
asio::awaitable<Result<Lease>> running_request(std::shared_ptr<CloudSession> session, CloudContext context,
                                               std::string path, json::Value body, std::chrono::nanoseconds budget,
                                               async::WatchReceiver<bool> outer);

// The session client of the installed local session `session_id`, or none.
asio::awaitable<std::shared_ptr<CloudSession>> current_cloud(std::shared_ptr<VoiceStore> store,
                                                             std::string session_id);

// Whether the local session is finishing, without marking the value seen.
bool is_finishing(const CloudSession& session);

// The credit budget of the current lease at the host time now.
asio::awaitable<std::optional<CreditBudget>> credit_budget(std::shared_ptr<CloudSession> session,
                                                           const time::Clock* clock);

}  // namespace kestro::voice
