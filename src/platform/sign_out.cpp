#include "src/platform/sign_out.h"

#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/async/oneshot.h"
#include "base/async/task.h"
#include "base/async/time.h"
#include "src/account/errors.h"
#include "src/platform/account_call.h"
#include "src/telemetry/reporting.h"

namespace kestro::platform {
namespace {

void reached(const SignOutSteps& steps, std::string_view step) {
  if (steps) steps(step);
}

void could_not_stop(std::string_view step) {
  telemetry::report(kLogoutOperation, kCouldNotStopWork, json::Value{{"step", std::string(step)}});
}

// The cloud end of a stopped listen session, telling `ended` when it is over.
asio::awaitable<void> end_cloud(std::function<asio::awaitable<void>()> end, async::OneshotSender<bool> ended) {
  auto ending = end();
  co_await std::move(ending);
  (void)ended.send(true);
}

// stop_before_sign_out: stops listen and waits at most 4 s for the stopped session's cloud end,
// which goes on by itself after that as a task of the store (its recovery marker closes an end
// left unconfirmed).
asio::awaitable<Status> stop_listen(AccountWorkHost& host, async::TaskScope& tasks) {
  auto stopping = host.stop_listen(true);
  AccountWorkHost::ListenStop stop = co_await std::move(stopping);
  if (stop.end_cloud) {
    auto [ended, waiting] = async::oneshot<bool>();
    if (tasks.spawn(end_cloud(std::move(stop.end_cloud), std::move(ended)))) {
      auto timeout_call = async::timeout(kListenEndWait, waiting.recv());
      (void)co_await std::move(timeout_call);
    }
  }
  co_return stop.stopped;
}

// Step by step; a step that fails does not keep the later ones from running.
asio::awaitable<void> stop_running_work(std::shared_ptr<AccountWorkHost> host, async::TaskScope& tasks) {
  if (!host) co_return;
  auto stop_listen_call = stop_listen(*host, tasks);
  const Status listen = co_await std::move(stop_listen_call);
  if (!listen.ok()) could_not_stop("voice");
  (void)host->cancel_capture_analysis();
  if (!host->cancel_cloud_actions().ok()) could_not_stop("cloud_actions");
}

// The status of the reply to `request`; the body is not read.
asio::awaitable<Result<int>> reply_status(std::shared_ptr<PlatformStore> store, http::Request request) {
  auto sent = co_await store->client().send(std::move(request));
  if (!sent.ok()) co_return Err(std::move(sent).error().message);
  co_return sent->status();
}

// POST auth/v1/logout?scope=local with the token, within 5 s: whether a 2xx reply came, and the
// status of any reply.
asio::awaitable<std::optional<int>> end_server_session(std::shared_ptr<PlatformStore> store,
                                                       const PlatformConfig& config, const std::string& token) {
  auto address = config.endpoint(kLogoutPath);
  if (!address.ok()) co_return std::nullopt;
  http::Request request;
  request.method = "POST";
  request.url = address->href();
  request.headers.emplace_back("apikey", config.publishable_key);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.timeout = kSignOutWait;
  auto timeout_call = async::timeout(kSignOutWait, reply_status(store, std::move(request)));
  auto sent = co_await std::move(timeout_call);
  if (!sent.ok()) co_return std::nullopt;
  co_return *sent;
}

void remove_quietly(const std::optional<std::filesystem::path>& folder, const char* name) {
  if (!folder) return;
  std::error_code ignored;
  std::filesystem::remove(*folder / name, ignored);
}

}  // namespace

asio::awaitable<Status> sign_out(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                 SystemCredentials credentials, const SignOutSteps& steps) {
  // A token only when one comes within 5 s: none while a sign-out is already pending, and none
  // for an account that has nothing stored, so no server call is made for them.
  auto timeout_call = async::timeout(kSignOutWait, access_token_reporting(store, config, credentials, false));
  auto token = co_await std::move(timeout_call);
  if (token.ok()) {
    auto end_server_session_call = end_server_session(store, config, *token);
    const std::optional<int> status = co_await std::move(end_server_session_call);
    if (!status || *status < 200 || *status > 299) {
      telemetry::notice(kLogoutOperation, kServerDidNotConfirm,
                        json::Value{{"status", status ? json::Value(*status) : json::Value(nullptr)}});
    }
    reached(steps, "server");
  }
  // No token is handed out from here on: the flag is set with the session cleared, the file that
  // keeps it across a crash follows.
  auto clear_session = [store] {
    store->replace_session_on_sequence(std::nullopt);
    store->signed_out_on_sequence().mark_pending();
  };
  auto clearing = store->sequence().run(clear_session);
  (void)co_await std::move(clearing);
  reached(steps, "session_cleared");

  auto mark = [store] { return store->signed_out_on_sequence().set(); };
  auto marking = store->sequence().run(mark);
  const Status marked = co_await std::move(marking);
  reached(steps, "marker");
  CredentialWork<void> clear = [](const SystemCredentials& s) { return clear_auth_credentials(s); };
  auto with_credentials_call = with_credentials<void>(store, std::move(credentials), std::move(clear));
  const Status cleared = co_await std::move(with_credentials_call);
  reached(steps, "credentials");
  if (cleared.ok()) {
    auto unmark = [store] { (void)store->signed_out_on_sequence().clear(); };
    auto unmarking = store->sequence().run(unmark);
    (void)co_await std::move(unmarking);
    reached(steps, "marker_cleared");
    co_return Status{};
  }
  if (!marked.ok()) telemetry::report(kLogoutOperation, kNeitherRemovedNorRecorded, json::Value::object());
  co_return cleared;
}

asio::awaitable<Result<json::Value>> account_logout(PlatformContext context, SignOutSteps steps) {
  auto beginning = begin_account_call(context, GateHold::kFlow);
  auto begun = co_await std::move(beginning);
  AccountCall call = KESTRO_CO_TRY(std::move(begun));
  const std::shared_ptr<PlatformStore>& store = call.store;
  AccountGate::Flow& changing = *call.flow;
  SystemCredentials credentials = store->credentials(call.config);

  auto stop_running_work_call = stop_running_work(context.account_work, store->tasks());
  co_await std::move(stop_running_work_call);
  reached(steps, "work_stopped");

  // From here on a transport made earlier does not renew its token: a request still running that
  // meets AUTH_REQUIRED fails with it instead of bringing the account back.
  store->session_generation()->fetch_add(1, std::memory_order_seq_cst);
  reached(steps, "generation");

  auto claiming = changing.exclusive_for(kSignOutWait);
  if (!co_await std::move(claiming)) telemetry::notice(kLogoutOperation, kDidNotWaitForWork, json::Value::object());
  reached(steps, "account_work");

  reached(steps, "session_lock");
  auto signing_out = sign_out(store, call.config, std::move(credentials), steps);
  Status result = co_await std::move(signing_out);
  changing.release_exclusive();
  remove_account_cache(context);
  remove_quietly(context.data_directory, kLoginProviderFile);
  reached(steps, "files");

  co_await store->callback().stop();
  reached(steps, "callback_task");
  store->discard_startup_account();
  reached(steps, "startup_account");

  const Status emitted =
      context.emit ? context.emit(kAccountChangedEvent, nullptr) : Status(Err(kAccountEventFailed));
  reached(steps, "event");
  KESTRO_CO_TRY(std::move(result));
  if (!emitted.ok()) co_return Err(kAccountEventFailed);
  co_return json::Value(nullptr);
}

asio::awaitable<void> resume_sign_out(std::shared_ptr<PlatformStore> store, PlatformConfig config) {
  SystemCredentials credentials = store->credentials(config);
  auto changing = co_await store->gate().flow();
  // In one job: the marker's state, the records, and the marker cleared once they are gone.
  CredentialWork<bool> resume = [store](const SystemCredentials& s) -> Result<bool> {
    SignedOut& signed_out = store->signed_out_on_sequence();
    if (!signed_out.pending()) return true;
    const std::string marker = signed_out.marker().value_or("");
    auto superseded = KESTRO_TRY(s.read(kSignedOutSupersededRecord));
    // A sign-in overtook this sign-out: the records are the new account's.
    const bool overtaken = superseded && !marker.empty() && *superseded == marker;
    if (!overtaken) KESTRO_TRY(clear_auth_credentials(s));
    (void)signed_out.clear();
    return true;
  };
  auto resuming = with_credentials<bool>(store, std::move(credentials), std::move(resume));
  auto resumed = co_await std::move(resuming);
  if (resumed.ok()) co_return;
  telemetry::notice(kLogoutOperation, kResumeStillFailed, json::Value::object());
}

}  // namespace kestro::platform
