#include "src/voice/session/admission.h"

#include <limits>
#include <utility>

#include "base/async/race.h"
#include "src/account/errors.h"
#include "src/voice/audio/audio_stream.h"
#include "src/voice/session/heartbeat.h"
#include "src/voice/cloud/session_recovery.h"

namespace kestro::voice {
namespace {

using std::chrono::nanoseconds;

auto cancelled() { return Err(std::string(kActionCancelled)); }

// What the session record gives admission: the demo scenario, and the capture's window.
struct Installed {
  std::optional<std::string> demo_scenario_id;
  std::shared_ptr<LeaseWindow> window;
};

// The demo scenario and the capture's window of the installed session `session_id`, as a job;
// ACTION_CANCELLED when it is no longer installed or has no running capture.
auto read_job(std::shared_ptr<VoiceStore> store, std::string session_id) {
  return [store = std::move(store), session_id = std::move(session_id)]() -> Result<Installed> {
    std::optional<ListenSessions::ForAdmission> found = store->sessions().for_admission(session_id);
    if (!found) return cancelled();
    return Installed{std::move(found->demo_scenario_id), std::move(found->window)};
  };
}

asio::awaitable<Result<Installed>> read_session(std::shared_ptr<VoiceStore> store, std::string session_id) {
  auto reading = store->sequence().run(read_job(store, std::move(session_id)));
  co_return co_await std::move(reading);
}

// Installs the admitted client in the session `session_id` while it is installed, as a job.
auto client_job(std::shared_ptr<VoiceStore> store, std::string session_id, std::shared_ptr<CloudSession> client) {
  return [store = std::move(store), session_id = std::move(session_id), client = std::move(client)] {
    return store->sessions().admitted(session_id, client);
  };
}

// The listen limit of the status of `session_id`: matched on the status's own session id.
auto limit_job(std::shared_ptr<VoiceStore> store, std::string session_id, SessionDeadline deadline) {
  return [store = std::move(store), session_id = std::move(session_id), deadline]() -> std::optional<VoiceStatus> {
    return store->sessions().set_listen_limit(session_id, deadline);
  };
}

// A refused, lost or cancelled open, and what it means for the marker just written.
asio::awaitable<Status> open_failed(CloudContext context, std::filesystem::path marker, codec::Uuid owner,
                                    codec::Uuid id, std::string error) {
  // The platform refused to open the session: none is open, so the marker only has to go.
  if (session_recovery::no_longer_open(error)) {
    KESTRO_CO_TRY(session_recovery::clear(marker, id));
    co_return Err(std::move(error));
  }
  if (error == kActionCancelled || error == platform::kNetworkUnavailable || error == kPlatformUnavailable) {
    // The platform may have opened the session before the reply was lost: end it now.
    auto recovering = recover_pending_session(context, marker, owner);
    (void)co_await std::move(recovering);
  }
  co_return Err(std::move(error));
}

// A lease for this session that the platform already took controls for is not a fresh session:
// it is ended once (without retry) and refused.
asio::awaitable<Status> refuse_stale(CloudContext context, std::filesystem::path marker, codec::Uuid owner,
                                     codec::Uuid id, Lease lease) {
  if (lease.control_seq == std::numeric_limits<std::uint64_t>::max() || lease.status == kLeaseEnded) {
    co_return Err(std::string(kInvalidLease));
  }
  json::Value body{{"seq", lease.control_seq + 1}};
  auto ending = request(context, control_path(id, kEnd), std::move(body), owner);
  auto ended = co_await std::move(ending);
  if (ended.ok()) KESTRO_CO_TRY(session_recovery::clear(marker, id));
  co_return Err(std::string(kInvalidLease));
}

// The admission check: repeated until the lease leaves time. A heartbeat that leaves none again
// is followed by the next only after the shared backoff, so a platform that keeps answering with
// a spent lease is not asked back to back.
asio::awaitable<Status> check_admission(std::shared_ptr<CloudSession> session, CloudContext context) {
  const time::Clock& clock = *context.voice.clock;
  std::optional<nanoseconds> backoff;
  bool paced = false;
  while (true) {
    auto reading = session->lease();
    const Lease lease = co_await std::move(reading);
    Result<nanoseconds> remaining = lease::admission_remaining(lease, clock);
    if (remaining.ok() && *remaining > nanoseconds{0}) {
      renew_window(*session->window(), *remaining, clock);
      co_return Status{};
    }
    Status failed = remaining.ok() ? Status{} : Status(Err(std::move(remaining).error()));
    if (failed.ok() && paced) {
      auto waiting = reconnect::wait(reconnect::next_backoff(backoff), session->stop());
      failed = co_await std::move(waiting);
    }
    if (failed.ok()) {
      auto beating = session->control(context, std::string(kHeartbeat));
      failed = co_await std::move(beating);
      paced = true;
    }
    if (!failed.ok()) {
      auto ending = session->control(context, std::string(kEnd));
      (void)co_await std::move(ending);
      co_return failed;
    }
  }
}

// Steps in the start turn: recovery, marker, lease, its checks, the client.
asio::awaitable<Result<std::shared_ptr<CloudSession>>> open_in_turn(ListenContext context, codec::Uuid id,
                                                                    codec::Uuid owner, Installed installed,
                                                                    async::WatchReceiver<bool> stop,
                                                                    async::WatchReceiver<bool> finishing) {
  if (*stop.borrow()) co_return cancelled();
  auto directory = context.data_directory ? context.data_directory() : Err(std::string(kListenRecoveryStorageError));
  if (!directory.ok()) co_return Err(std::string(kListenRecoveryStorageError));
  const std::filesystem::path marker = session_recovery::path(*directory, owner);
  auto recovering = recover_pending_session(context.cloud, marker, owner);
  Status recovered = co_await std::move(recovering);
  KESTRO_CO_TRY(std::move(recovered));
  if (*stop.borrow()) co_return cancelled();
  KESTRO_CO_TRY(session_recovery::save(marker, PendingSession{id, installed.demo_scenario_id}));

  const time::Clock& clock = context.clock();
  const std::uint64_t t0 = host_now_ns(clock);
  installed.window->until_ns.store(0, std::memory_order_release);
  auto opening = open_session(context.cloud, id, owner, installed.demo_scenario_id, stop, installed.window);
  auto opened = co_await std::move(opening);
  if (!opened.ok()) {
    auto failing = open_failed(context.cloud, marker, owner, id, std::move(opened).error());
    Status failed = co_await std::move(failing);
    co_return Err(std::move(failed).error());
  }
  Lease lease = std::move(opened).value();
  lease.received_at_ns = t0;
  if (lease.session_id != id) co_return Err(std::string(kInvalidLease));
  if (lease.control_seq != 0) {
    auto refusing = refuse_stale(context.cloud, marker, owner, id, std::move(lease));
    Status refused = co_await std::move(refusing);
    co_return Err(std::move(refused).error());
  }
  CloudSession::Options options{id,   owner, std::move(lease), marker, installed.window, stop, std::move(finishing),
                                clock.monotonic(), context.store().shared_sequence()};
  auto session = std::make_shared<CloudSession>(std::move(options));
  auto checking = check_admission(session, context.cloud);
  Status checked = co_await std::move(checking);
  KESTRO_CO_TRY(std::move(checked));
  co_return session;
}

asio::awaitable<Result<std::shared_ptr<CloudSession>>> open_admitted(ListenContext context, codec::Uuid id,
                                                                     codec::Uuid owner, Installed installed,
                                                                     async::WatchReceiver<bool> stop,
                                                                     async::WatchReceiver<bool> finishing) {
  const std::shared_ptr<VoiceStore> store = context.cloud.voice.store;
  auto opening = open_in_turn(std::move(context), id, owner, std::move(installed), std::move(stop),
                              std::move(finishing));
  auto in_turn = store->sessions().in_start_turn(std::move(opening));
  co_return co_await std::move(in_turn);
}

// The platform end of a client that will not be installed; its error, if any, is the result.
asio::awaitable<Status> end_uninstalled(std::shared_ptr<CloudSession> session, CloudContext context,
                                        std::string error) {
  auto ending = session->end(context, false);
  Status ended = co_await std::move(ending);
  KESTRO_CO_TRY(std::move(ended));
  co_return Err(std::move(error));
}

}  // namespace

asio::awaitable<Status> admit_listening(ListenContext context, std::string session_id, codec::Uuid owner,
                                        async::WatchReceiver<bool> stop, async::WatchSender<bool> finish,
                                        std::shared_ptr<async::Notify> turn) {
  if (*stop.borrow()) co_return cancelled();
  auto reading = read_session(context.cloud.voice.store, session_id);
  auto read = co_await std::move(reading);
  Installed installed = KESTRO_CO_TRY(std::move(read));
  auto parsed = codec::Uuid::parse(session_id);
  if (!parsed.ok()) co_return Err(std::string(kInvalidSession));
  const codec::Uuid id = *parsed;

  auto opening = open_admitted(context, id, owner, installed, stop, finish.subscribe());
  auto opened = co_await std::move(opening);
  std::shared_ptr<CloudSession> session = KESTRO_CO_TRY(std::move(opened));

  std::optional<SessionDeadline> deadline;
  {
    auto reading = session->lease();
    const Lease lease = co_await std::move(reading);
    Result<std::optional<SessionDeadline>> computed = lease::session_deadline(lease);
    if (!computed.ok()) {
      auto ending = end_uninstalled(session, context.cloud, std::move(computed).error());
      Status ended = co_await std::move(ending);
      co_return ended;
    }
    deadline = *computed;
  }

  auto installing = context.store().sequence().run(client_job(context.cloud.voice.store, session_id, session));
  Result<bool> installed_here = co_await std::move(installing);
  if (!installed_here.ok() || !*installed_here) {
    auto ending = end_uninstalled(session, context.cloud, std::string(kActionCancelled));
    Status ended = co_await std::move(ending);
    co_return ended;
  }

  auto budgeting = credit_budget(session, context.cloud.voice.clock);
  std::optional<CreditBudget> budget = co_await std::move(budgeting);
  auto publishing = update_credit_budget(context.cloud.voice, session_id, std::move(budget));
  co_await std::move(publishing);
  if (deadline) {
    auto limiting = update_listen_limit(context.cloud.voice, session_id, *deadline);
    co_await std::move(limiting);
    spawn_session_deadline(context, session_id, *deadline, stop);
  }
  // Admission runs in the session's intake, a task of the voice scope: a scope that refuses these
  // is cancelling the intake too.
  context.tasks->spawn_unless_closing(
      watch_reconnect(context.cloud.voice, session_id, stop, session->reconnecting(), turn));
  context.tasks->spawn_unless_closing(run_heartbeat(context, session_id, session, stop, std::move(finish)));
  co_return Status{};
}

asio::awaitable<void> update_listen_limit(VoiceContext context, std::string session_id, SessionDeadline deadline) {
  auto changing = context.store->sequence().run(limit_job(context.store, std::move(session_id), deadline));
  Result<std::optional<VoiceStatus>> changed = co_await std::move(changing);
  if (changed.ok() && *changed) (void)emit_status(context, **changed);
}

asio::awaitable<void> watch_reconnect(VoiceContext context, std::string session_id, async::WatchReceiver<bool> stop,
                                      async::WatchReceiver<bool> reconnecting, std::shared_ptr<async::Notify> turn) {
  while (true) {
    auto stopping = stop.changed();
    auto changing = reconnecting.changed();
    auto raced = co_await async::race_fair(std::move(stopping), std::move(changing));
    if (raced.index() == 0) co_return;
    if (!std::get<1>(raced).ok()) co_return;
    const bool lost = *reconnecting.borrow();
    std::optional<std::string> warning;
    if (lost) warning = std::string(platform::kNetworkUnavailable);
    auto updating = update_reconnect_error(context, session_id, std::move(warning));
    co_await std::move(updating);
    if (!lost && turn) turn->notify_one();
  }
}

}  // namespace kestro::voice
