/*
 * Opens a cloud session, keeps its lease alive with numbered controls and ends it. A control takes
 * the session's mutex, is recorded in the control book, sent, and confirmed by a checked reply; if
 * the reply is lost, the record stays and the next control sends it again under the same number.
 * Lease, book, rate windows and acknowledged number are touched only by small jobs on the
 * session's sequence, while the lease window is atomic and can be changed from outside it.
 * Requests pass through send_once, which checks the owner before posting, and a confirmed
 * heartbeat then renews the window and the credit budget.
 */
#include "src/voice/cloud/cloud.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/async/race.h"
#include "base/async/time.h"
#include "src/account/errors.h"
#include "src/account/platform_http.h"
#include "src/account/platform_store.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/voice/cloud/session_recovery.h"

namespace kestro::voice {
namespace {

using std::chrono::nanoseconds;

// Steps up to reading the whole reply, under the fence.
asio::awaitable<Result<std::string>> send_once(CloudContext context, std::string path, json::Value body,
                                               codec::Uuid owner, bool skip_fence) {
  // An empty platform function and one that returns null end the same way, as a platform that is
  // not configured.
  std::shared_ptr<platform::PlatformStore> store = context.platform ? context.platform() : nullptr;
  if (!store) co_return Err(std::string(platform::kPlatformNotConfigured));
  auto fencing = fence(store, skip_fence);
  // The guard is a local of this coroutine, so the shared hold on the gate lasts through the owner
  // check, the post and the reading of the body, and is released on every way out.
  auto hold = co_await std::move(fencing);
  auto sending = post_as_owner(std::move(store), std::move(path), std::move(body), owner);
  auto sent = co_await std::move(sending);
  http::Response response = KESTRO_CO_TRY(std::move(sent));
  auto reading = platform::read_body(std::move(response));
  auto read = co_await std::move(reading);
  co_return read;
}

// The open request, timed: its round trip is the attempt's own duration.
asio::awaitable<Result<Lease>> timed_request(CloudContext context, std::string path, json::Value body,
                                             codec::Uuid owner) {
  const nanoseconds start = context.voice.clock->monotonic();
  auto asking = request(context, std::move(path), std::move(body), owner);
  auto asked = co_await std::move(asking);
  // Failed attempts and pauses before this one are left out: after a failure of 3 s and a pause of
  // 1 s, a reply that takes 200 ms has a round trip of 200 ms. A failed attempt has no lease to
  // write to.
  if (asked.ok()) asked->round_trip = context.voice.clock->monotonic() - start;
  co_return asked;
}

std::function<asio::awaitable<Result<Lease>>()> open_attempt(CloudContext context, std::string path, json::Value body,
                                                              codec::Uuid owner) {
  // The retry loop may call this several times, so each call copies the captured context, path and
  // body and leaves them intact for the next.
  return [context = std::move(context), path = std::move(path), body = std::move(body), owner] {
    return timed_request(context, path, body, owner);
  };
}

// Like open_attempt but without timing: a control's round trip is set by advance_control, which
// measures around the whole send, repeats included.
std::function<asio::awaitable<Result<Lease>>()> plain_attempt(CloudContext context, std::string path, json::Value body,
                                                               codec::Uuid owner) {
  return [context = std::move(context), path = std::move(path), body = std::move(body), owner] {
    return request(context, path, body, owner);
  };
}

// The window may be null when a session is opened without one; the callback then does nothing.
std::function<void()> mark_lapsed(std::shared_ptr<LeaseWindow> window) {
  return [window = std::move(window)] {
    if (window) window->until_ns.store(0, std::memory_order_release);
  };
}

// The callback owns a reference to the session, so the session outlives a retry loop that still
// holds the callback.
std::function<void()> mark_reconnecting(std::shared_ptr<CloudSession> session) {
  return [session = std::move(session)] {
    session->window()->until_ns.store(0, std::memory_order_release);
    session->set_reconnecting(true);
  };
}

// One attempt of a control (step 3 of a control operation).
asio::awaitable<Result<Lease>> send_control(std::shared_ptr<CloudSession> session, CloudContext context,
                                            std::string kind, std::uint64_t seq, bool ungated, bool skip_fence) {
  std::string path = control_path(session->id(), kind);
  json::Value body{{"seq", seq}};
  // Only an ordinary heartbeat is repeated here within a time budget. It goes through request(),
  // which always takes the fence, so skip_fence matters only for the single attempt further down.
  if (kind == kHeartbeat && !ungated) {
    // running_request reacts to a change of the finishing signal, so a session that is already
    // finishing has to be caught by its value first.
    if (is_finishing(*session)) co_return Err(std::string(kActionCancelled));
    auto reading = session->lease();
    const Lease lease = co_await std::move(reading);
    // A lease close to its end still leaves the heartbeat kRequestLimit to get through: with
    // nothing remaining the budget is kRequestLimit, and with more than that remaining it is the
    // remaining time.
    const nanoseconds budget = std::max<nanoseconds>(lease::remaining(lease, *context.voice.clock), kRequestLimit);
    auto running = running_request(session, context, std::move(path), std::move(body), budget, session->finishing());
    auto ran = co_await std::move(running);
    co_return ran;
  }
  // Any other kind, and the one re-send of a lost heartbeat on the way to another kind: a single
  // attempt. (Gated by the stop and finishing signals, that re-send would fail at once once a stop
  // has begun, and the end behind it would never be sent.)
  auto asking = request_fenced(context, std::move(path), std::move(body), session->owner(), skip_fence);
  auto asked = co_await std::move(asking);
  co_return asked;
}

// advance_control knows only this callable. It may call it twice, once for the unconfirmed control
// and once for the new one, so session and context are copied per call.
SendControl control_sender(std::shared_ptr<CloudSession> session, CloudContext context, bool skip_fence) {
  return [session = std::move(session), context = std::move(context), skip_fence](
             std::string kind, std::uint64_t seq, bool ungated) {
    return send_control(session, context, std::move(kind), seq, ungated, skip_fence);
  };
}

// After a confirmed heartbeat, still in the control's turn.
asio::awaitable<Status> follow_heartbeat(std::shared_ptr<CloudSession> session, CloudContext context) {
  const time::Clock& clock = *context.voice.clock;
  auto reading = session->lease();
  const Lease lease = co_await std::move(reading);
  // An error here returns before the window, the reconnecting mark and the generation are touched,
  // so they keep their earlier values.
  const nanoseconds left = KESTRO_CO_TRY(lease::admission_remaining(lease, clock));
  renew_window(*session->window(), left, clock);
  // A confirmed heartbeat alone does not clear the mark: when the lease leaves no time for
  // admission, the window ends at the present moment and the session still counts as reconnecting.
  session->set_reconnecting(left == nanoseconds{0});
  // Comes after the window and the mark are set, so whoever wakes on the new generation finds both
  // already updated.
  session->advance_generation();
  auto budgeting = credit_budget(session, &clock);
  std::optional<CreditBudget> budget = co_await std::move(budgeting);
  // The store is optional. The budget is handed on even when it is empty, so the store also learns
  // that there is none.
  if (context.voice.store) {
    auto updating = update_credit_budget(context.voice, session->id().to_string(), std::move(budget));
    co_await std::move(updating);
  }
  co_return Status{};
}

asio::awaitable<Status> run_control(std::shared_ptr<CloudSession> session, async::Mutex<>* controls,
                                    CloudContext context, std::string kind, bool skip_fence) {
  // The turn is held until the follow-up of a heartbeat is done. This keeps at most one control
  // unconfirmed, and no second control can take a number or replace the lease in between. The
  // mutex is a member of the session, which the shared pointer in this frame keeps alive.
  auto turning = controls->lock();
  auto turn = co_await std::move(turning);
  SendControl send = control_sender(session, context, skip_fence);
  auto advancing = advance_control(&session->sequence(), session->controls_book(), session->id(), kind,
                                   std::move(send), context.voice.clock);
  Status advanced = co_await std::move(advancing);
  // On failure the control stays recorded in the book, which is what lets the next call send it
  // again.
  KESTRO_CO_TRY(std::move(advanced));
  // The recovery marker goes only once the end is confirmed or the lease was found ended already;
  // after a failed end it stays in place for recovery.
  if (kind == kEnd) co_return session_recovery::clear(session->marker(), session->id());
  if (kind == kHeartbeat) {
    auto following = follow_heartbeat(session, context);
    Status followed = co_await std::move(following);
    co_return followed;
  }
  co_return Status{};
}

// Each call takes its own turn at the mutex, so other controls can run between two attempts to
// end. A repeated end finds its record in the book and keeps its number.
std::function<asio::awaitable<Status>()> end_operation(std::shared_ptr<CloudSession> session, async::Mutex<>* controls,
                                                       CloudContext context, bool skip_fence) {
  return [session = std::move(session), controls, context = std::move(context), skip_fence] {
    return run_control(session, controls, context, std::string(kEnd), skip_fence);
  };
}

// One try of retry_end: the end control wrapped in session_recovery::finalize. A new operation is
// built per call because finalize receives it by value or by move, while the captures must last
// for further tries.
std::function<asio::awaitable<Status>()> end_attempt(std::shared_ptr<CloudSession> session, async::Mutex<>* controls,
                                                     CloudContext context, bool skip_fence) {
  return [session = std::move(session), controls, context = std::move(context), skip_fence] {
    return session_recovery::finalize(context.voice.store, end_operation(session, controls, context, skip_fence));
  };
}

asio::awaitable<Status> run_end(std::shared_ptr<CloudSession> session, async::Mutex<>* controls, CloudContext context,
                                bool skip_fence) {
  const time::Clock* clock = context.voice.clock;
  const nanoseconds start = clock->monotonic();
  auto reading = session->lease();
  const Lease lease = co_await std::move(reading);
  // The deadline lies on the monotonic clock, so a change of the wall clock does not move it. A
  // start at 100 s with 45 s until the server's expiry gives 145 s.
  const nanoseconds expiry = start + lease::server_expiry_after(lease, *clock);
  auto retrying = reconnect::retry_end(end_attempt(session, controls, context, skip_fence), expiry, clock);
  Status ended = co_await std::move(retrying);
  co_return ended;
}

// Checks a control reply and stores it, as a job.
auto store_reply_job(std::shared_ptr<ControlBook> book, codec::Uuid session_id, Lease reply, async::SequenceChecker checker) {
  return [book = std::move(book), session_id, reply = std::move(reply), checker]() mutable -> Status {
    KESTRO_ON_SEQUENCE(checker);
    // The reply must name this session and carry exactly the number that is waiting. With 7
    // pending, a reply for 6 or 8 is refused, and so is any reply when nothing is pending. A
    // refusal leaves the lease and the pending control as they were.
    if (reply.session_id != session_id || !book->pending || reply.control_seq != book->pending->seq) {
      return Err(std::string(kInvalidLease));
    }
    // Lease and pending control change in one job, so no other job can see the new lease with its
    // control still unconfirmed.
    book->lease = std::move(reply);
    book->pending.reset();
    return {};
  };
}

asio::awaitable<Status> store_reply(async::Sequence* sequence, std::shared_ptr<ControlBook> book,
                                    codec::Uuid session_id, Lease reply) {
  auto storing = sequence->run(store_reply_job(std::move(book), session_id, std::move(reply), async::SequenceChecker(*sequence)));
  co_return co_await std::move(storing);
}

// The unconfirmed control, as a job.
auto pending_job(std::shared_ptr<ControlBook> book, async::SequenceChecker checker) {
  // Returns a copy, which the caller can go on using after it has left the sequence.
  return [book = std::move(book), checker] {
    KESTRO_ON_SEQUENCE(checker);
    return book->pending;
  };
}

// A new control of `kind` numbered after the stored lease's, recorded as the unconfirmed one; none
// when an end finds the lease ended already; INVALID_SEQUENCE past the last number. As a job.
auto record_job(std::shared_ptr<ControlBook> book, std::string kind, std::uint64_t now_ns, async::SequenceChecker checker) {
  return [book = std::move(book), kind = std::move(kind), now_ns,
          checker]() -> Result<std::optional<PendingControl>> {
    KESTRO_ON_SEQUENCE(checker);
    // Tested before the number check, so an end on a lease that is already ended succeeds even at
    // the last number.
    if (book->lease.status == kLeaseEnded && kind == kEnd) return std::optional<PendingControl>();
    // Adding 1 to the largest number would wrap to 0 and reuse numbers from the start.
    if (book->lease.control_seq == std::numeric_limits<std::uint64_t>::max()) {
      return Err(std::string(kInvalidSequence));
    }
    // The number follows the last confirmed one: after a lease with control_seq 4 the next control
    // is 5. The lease moves on only when a reply is stored, so an unconfirmed control does not use
    // up further numbers.
    book->pending = PendingControl{book->lease.control_seq + 1, kind, now_ns};
    return book->pending;
  };
}

// The job owns a reference to the session, so the state it reads cannot disappear while the job is
// queued, and it returns the lease as a copy. The jobs below hold the session in the same way.
auto lease_job(std::shared_ptr<CloudSession> session) {
  return [session = std::move(session)] { return session->state_on_sequence().controls.lease; };
}

// The time comes from the caller, so an action counts from when it was reported and not from when
// the job got its turn.
auto record_turn_job(std::shared_ptr<CloudSession> session, bool auto_answer, nanoseconds now) {
  return [session = std::move(session), auto_answer, now] {
    CloudSession::State& state = session->state_on_sequence();
    (auto_answer ? state.auto_answer : state.classification).record(now);
  };
}

// Limit and window are read in the same job, so the delay cannot mix the limit of one lease with a
// window changed later.
auto turn_delay_job(std::shared_ptr<CloudSession> session, bool auto_answer, nanoseconds now) {
  return [session = std::move(session), auto_answer, now] {
    CloudSession::State& state = session->state_on_sequence();
    const Lease& lease = state.controls.lease;
    const std::uint64_t limit = auto_answer ? lease.auto_answer_limit : lease.classification_limit;
    return (auto_answer ? state.auto_answer : state.classification).delay(limit, now);
  };
}

// Tells whether a classification could run now and still leave `reserve` places free. With a limit
// of 10 and a reserve of 3 the window is asked as if its limit were 7.
auto spare_job(std::shared_ptr<CloudSession> session, std::uint64_t reserve, nanoseconds now) {
  return [session = std::move(session), reserve, now] {
    CloudSession::State& state = session->state_on_sequence();
    const std::uint64_t limit = state.controls.lease.classification_limit;
    // Keeps the unsigned subtraction from wrapping and the reduced limit above 0; a limit of 3
    // with a reserve of 3 has nothing to spare.
    if (limit <= reserve) return false;
    const Result<nanoseconds> wait = state.classification.delay(limit - reserve, now);
    return wait.ok() && *wait == nanoseconds::zero();
  };
}

auto acknowledged_job(std::shared_ptr<CloudSession> session) {
  return [session = std::move(session)] { return session->state_on_sequence().acknowledged; };
}

auto acknowledge_job(std::shared_ptr<CloudSession> session, std::uint64_t seq) {
  // The new number replaces the old one without a comparison, so the last job to run decides which
  // number stays.
  return [session = std::move(session), seq] { session->state_on_sequence().acknowledged = seq; };
}

}  // namespace

// A bound of 0 makes the window count as lapsed, so the first renew_window also sets the time it
// has been open since.
std::shared_ptr<LeaseWindow> closed_window() {
  auto window = std::make_shared<LeaseWindow>();
  window->until_ns.store(0, std::memory_order_release);
  return window;
}

// Extends an open window or opens a lapsed one afresh. At 100 with the bound at 130 and 60 left,
// since_ns stays and the bound becomes 160; with the bound at 0, since_ns becomes 100 first. A
// bound equal to the present counts as lapsed.
void renew_window(LeaseWindow& window, nanoseconds left, const time::Clock& clock) {
  const std::uint64_t now = host_now_ns(clock);
  if (window.until_ns.load(std::memory_order_acquire) <= now) window.since_ns.store(now, std::memory_order_release);
  // Stored after since_ns with release order, so a reader that acquires the new bound also sees
  // the matching start. The saturating sum keeps a very long lease from wrapping to a bound in the
  // past.
  window.until_ns.store(saturating_add_ns(now, left), std::memory_order_release);
}

std::string control_path(const codec::Uuid& session_id, std::string_view kind) {
  return std::string(kSessionsPath) + "/" + session_id.to_string() + "/" + std::string(kind);
}

asio::awaitable<Result<platform::PlatformTransport>> owner_transport(std::shared_ptr<platform::PlatformStore> store,
                                                                     codec::Uuid owner) {
  auto making = platform::transport(std::move(store));
  auto made = co_await std::move(making);
  platform::PlatformTransport transport = KESTRO_CO_TRY(std::move(made));
  // The owner is checked on the very transport that is returned and then sent with. If the check
  // fails, post_as_owner returns before anything is posted.
  KESTRO_CO_TRY(cloud_actions::verify_owner(transport, owner));
  co_return transport;
}

asio::awaitable<Result<http::Response>> post_as_owner(std::shared_ptr<platform::PlatformStore> store, std::string path,
                                                      json::Value body, codec::Uuid owner) {
  auto making = owner_transport(std::move(store), owner);
  auto made = co_await std::move(making);
  platform::PlatformTransport transport = KESTRO_CO_TRY(std::move(made));
  std::optional<json::Value> payload(std::move(body));
  auto sending = platform::send(std::move(transport), "POST", std::move(path), std::move(payload));
  co_return co_await std::move(sending);
}

asio::awaitable<std::optional<async::RwReadGuard<>>> fence(std::shared_ptr<platform::PlatformStore> store,
                                                           bool skip_fence) {
  // Returns without touching the gate. The caller keeps the empty optional just as it would keep a
  // guard, so both cases share one path.
  if (skip_fence) co_return std::nullopt;
  auto holding = store->gate().work();
  async::RwReadGuard<> hold = co_await std::move(holding);
  co_return std::optional<async::RwReadGuard<>>(std::move(hold));
}

asio::awaitable<Result<Lease>> request_fenced(CloudContext context, std::string path, json::Value body,
                                              codec::Uuid owner, bool skip_fence) {
  // Limit and clock are taken out first because the context is moved into send_once below.
  const nanoseconds limit = context.request_limit;
  const time::Clock* clock = context.voice.clock;
  // The limit covers everything in send_once: waiting for the gate, making the transport, posting
  // and reading the body.
  auto limited = async::timeout(limit, send_once(std::move(context), std::move(path), std::move(body), owner, skip_fence));
  auto replied = co_await std::move(limited);
  if (!replied.ok()) {
    // A timeout is reported as a lost network, so callers that wait out network failures, such as
    // run_action, treat it the same way.
    if (replied.error() == async::errors::kTimedOut) co_return Err(std::string(platform::kNetworkUnavailable));
    co_return Err(std::move(replied).error());
  }
  auto lease = read_lease(*replied, *clock);
  // Whatever made the reply unreadable as a lease, the caller gets the one error for an invalid
  // platform response.
  if (!lease.ok()) co_return Err(std::string(platform::kInvalidPlatformResponse));
  co_return lease;
}

asio::awaitable<Result<Lease>> request(CloudContext context, std::string path, json::Value body, codec::Uuid owner) {
  return request_fenced(std::move(context), std::move(path), std::move(body), owner, false);
}

// Gives the raw reply text and applies no time limit: request_limit is not used on this path, so a
// caller that needs a bound has to set it around the call.
asio::awaitable<Result<std::string>> exchange_fenced(CloudContext context, std::string path, json::Value body,
                                                     codec::Uuid owner, bool skip_fence) {
  return send_once(std::move(context), std::move(path), std::move(body), owner, skip_fence);
}

asio::awaitable<Result<Lease>> open_session(CloudContext context, codec::Uuid session_id, codec::Uuid owner,
                                            std::optional<std::string> demo_scenario_id,
                                            async::WatchReceiver<bool> stop, std::shared_ptr<LeaseWindow> window) {
  // The caller chooses the id and each attempt sends the same body, so a repeated open names the
  // same session as the attempt whose reply was lost.
  json::Value body{{"id", session_id.to_string()}};
  std::string path(kSessionsPath);
  // A demo session differs only in its path and in the scenario added to the body.
  if (demo_scenario_id) {
    path = kDemoSessionsPath;
    body["scenario_id"] = *demo_scenario_id;
  }
  const nanoseconds limit = context.request_limit;
  const time::Clock* clock = context.voice.clock;
  auto attempt = open_attempt(std::move(context), std::move(path), std::move(body), owner);
  // The budget is the fixed kRequestLimit, because before the open succeeds there is no lease
  // whose remaining time could set it, as send_control does for heartbeats.
  auto retrying = reconnect::retry<Lease>(std::move(attempt), limit, kRequestLimit, std::move(stop),
                                          mark_lapsed(std::move(window)), clock);
  auto opened = co_await std::move(retrying);
  co_return opened;
}

// The sequence must not be null, and it has to be declared before checker_, which is built from
// it. Without a window the session gets a closed one of its own. The acknowledged number starts at
// the lease's event_seq, and both rate windows are rebuilt from the ages in the lease: an action
// 20,000 ms old still counts for another 40 s.
CloudSession::CloudSession(Options options)
    : id_(options.id),
      owner_(options.owner),
      marker_(std::move(options.marker)),
      window_(options.window ? std::move(options.window) : closed_window()),
      stop_(std::move(options.stop)),
      finishing_(std::move(options.finishing)),
      reconnecting_(async::watch(false).first),
      generation_(async::watch<std::uint64_t>(0).first),
      sequence_(std::move(options.sequence)),
      checker_(*sequence_),
      state_(std::make_shared<State>(State{ControlBook{options.lease, std::nullopt}, options.lease.event_seq,
                                           RateWindow::restore(options.lease.classification_ages_ms, options.now),
                                           RateWindow::restore(options.lease.auto_answer_ages_ms, options.now)})) {}

// The reference is meant for use inside the job that asked for it; kept beyond the job, it would
// allow access outside the sequence.
CloudSession::State& CloudSession::state_on_sequence() {
  KESTRO_ON_SEQUENCE(checker_);
  return *state_;
}

// Like the other methods that queue jobs, this needs the session to be owned by a shared pointer,
// since shared_from_this fails otherwise.
asio::awaitable<Lease> CloudSession::lease() {
  auto reading = sequence_->run(lease_job(shared_from_this()));
  Result<Lease> read = co_await std::move(reading);
  // Only a closed sequence answers none: the program exits, and an empty lease has no time left.
  co_return read.ok() ? std::move(read).value() : Lease{};
}

asio::awaitable<void> CloudSession::record_turn(bool auto_answer, nanoseconds now) {
  auto recording = sequence_->run(record_turn_job(shared_from_this(), auto_answer, now));
  (void)co_await std::move(recording);
}

asio::awaitable<Result<nanoseconds>> CloudSession::turn_delay(bool auto_answer, nanoseconds now) {
  auto asking = sequence_->run(turn_delay_job(shared_from_this(), auto_answer, now));
  co_return co_await std::move(asking);
}

asio::awaitable<bool> CloudSession::spare_classifications(std::uint64_t reserve, nanoseconds now) {
  auto asking = sequence_->run(spare_job(shared_from_this(), reserve, now));
  Result<bool> spare = co_await std::move(asking);
  // A closed sequence and a full window both answer no, so optional work is left out when in
  // doubt.
  co_return spare.ok() && *spare;
}

asio::awaitable<std::uint64_t> CloudSession::acknowledged() {
  auto reading = sequence_->run(acknowledged_job(shared_from_this()));
  Result<std::uint64_t> read = co_await std::move(reading);
  // Falls back to 0 when the sequence is closed, which a caller cannot tell from an acknowledged
  // number of 0.
  co_return read.ok() ? *read : 0;
}

asio::awaitable<void> CloudSession::acknowledge(std::uint64_t seq) {
  auto storing = sequence_->run(acknowledge_job(shared_from_this(), seq));
  (void)co_await std::move(storing);
}

// Watchers wake only when the value really changes, so a retry loop that marks the session again
// on each failure does not disturb them.
bool CloudSession::set_reconnecting(bool value) {
  return reconnecting_.send_if_modified([value](bool& stored) {
    if (stored == value) return false;
    stored = value;
    return true;
  });
}

// Reports a change on every call, so each confirmed heartbeat wakes the watchers even if the lease
// looks the same as before.
void CloudSession::advance_generation() {
  generation_.send_if_modified([](std::uint64_t& value) {
    ++value;
    return true;
  });
}

asio::awaitable<Status> CloudSession::control(CloudContext context, std::string kind) {
  return run_control(shared_from_this(), &controls_, std::move(context), std::move(kind), false);
}

asio::awaitable<Status> CloudSession::end(CloudContext context, bool skip_fence) {
  return run_end(shared_from_this(), &controls_, std::move(context), skip_fence);
}

// Settles an unconfirmed control before making a new one. With heartbeat 7 unconfirmed, a request
// to end sends heartbeat 7 again and then end 8. With end 8 unconfirmed, it sends only end 8
// again. The caller must hold the session's control mutex, because the look at the book and the
// later record are separate jobs.
asio::awaitable<Status> advance_control(async::Sequence* sequence, std::shared_ptr<ControlBook> book,
                                        codec::Uuid session_id, std::string kind, SendControl send,
                                        const time::Clock* clock) {
  const async::SequenceChecker checker(*sequence);
  auto looking = sequence->run(pending_job(book, checker));
  Result<std::optional<PendingControl>> looked = co_await std::move(looking);
  std::optional<PendingControl> recorded = KESTRO_CO_TRY(std::move(looked));
  if (recorded) {
    // True only for a lost heartbeat that stands in the way of another kind; send_control then
    // makes one attempt that the stop and finishing signals do not cut off.
    const bool ungated = recorded->kind == kHeartbeat && kind != kHeartbeat;
    const nanoseconds start = clock->monotonic();
    auto sending = send(recorded->kind, recorded->seq, ungated);
    auto sent = co_await std::move(sending);
    Lease reply = KESTRO_CO_TRY(std::move(sent));
    reply.round_trip = clock->monotonic() - start;
    // The lease is dated from when the control was first recorded, not from this repeat. The
    // server may have acted on the first sending, so counting from the later time could make the
    // lease look longer than it is.
    reply.received_at_ns = recorded->sent_at_ns;
    auto storing = store_reply(sequence, book, session_id, std::move(reply));
    Status stored = co_await std::move(storing);
    KESTRO_CO_TRY(std::move(stored));
    // The repeat was the very control asked for, so a second one is not needed. A heartbeat goes
    // on to a new one, because the lease just confirmed is dated from the earlier sending.
    if (recorded->kind == kind && kind != kHeartbeat) co_return Status{};
  }
  // The record is made before anything is sent, so a reply lost on the way leaves a number to
  // repeat.
  auto recording = sequence->run(record_job(book, kind, host_now_ns(*clock), checker));
  Result<std::optional<PendingControl>> made = co_await std::move(recording);
  std::optional<PendingControl> next = KESTRO_CO_TRY(std::move(made));
  // Nothing to send: the lease had already ended, and the end counts as done.
  if (!next) co_return Status{};
  const nanoseconds start = clock->monotonic();
  auto sending = send(kind, next->seq, false);
  auto sent = co_await std::move(sending);
  Lease reply = KESTRO_CO_TRY(std::move(sent));
  reply.round_trip = clock->monotonic() - start;
  reply.received_at_ns = next->sent_at_ns;
  auto storing = store_reply(sequence, std::move(book), session_id, std::move(reply));
  Status stored = co_await std::move(storing);
  co_return stored;
}

// Repeats the request until it succeeds, the budget runs out or the session stops, and gives up as
// cancelled when `outer` changes. Only a change is noticed, so the caller checks the present value
// of `outer` beforehand.
asio::awaitable<Result<Lease>> running_request(std::shared_ptr<CloudSession> session, CloudContext context,
                                               std::string path, json::Value body, nanoseconds budget,
                                               async::WatchReceiver<bool> outer) {
  const nanoseconds limit = context.request_limit;
  const time::Clock* clock = context.voice.clock;
  auto attempt = plain_attempt(std::move(context), std::move(path), std::move(body), session->owner());
  auto looping = reconnect::retry<Lease>(std::move(attempt), limit, budget, session->stop(), mark_reconnecting(session),
                                         clock);
  auto watching = outer.changed();
  auto raced = co_await async::race_fair(std::move(looping), std::move(watching));
  if (raced.index() == 1) co_return Err(std::string(kActionCancelled));
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<std::shared_ptr<CloudSession>> current_cloud(std::shared_ptr<VoiceStore> store,
                                                             std::string session_id) {
  return store->current_cloud(std::move(session_id));
}

bool is_finishing(const CloudSession& session) { return *session.finishing().borrow(); }

asio::awaitable<std::optional<CreditBudget>> credit_budget(std::shared_ptr<CloudSession> session,
                                                           const time::Clock* clock) {
  auto reading = session->lease();
  const Lease lease = co_await std::move(reading);
  // Uses the host clock, the same time base as the received_at_ns that advance_control writes into
  // the lease.
  co_return lease::credit_budget_at(lease, session->owner(), host_now_ns(*clock));
}

}  // namespace kestro::voice
