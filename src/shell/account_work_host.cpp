/*
 * Stops the listen session for sign-out or account deletion, and hands the platform end of that
 * session back as a callable instead of running it. The stop itself is awaited here; the caller
 * decides when to run `end_cloud`.
 */
#include "src/shell/account_work_host.h"

#include <optional>

#include "src/voice/session/stop.h"

namespace kestro::app {
namespace {

using Held = std::shared_ptr<std::optional<voice::VoiceSession>>;

// The platform end of the stopped session, run at most once.
asio::awaitable<void> end_held(voice::ListenContext listen, Held held, bool sign_out) {
  if (!*held) co_return;
  // The session is taken out and the holder emptied before the first suspension, so a second call
  // made while the end is still running finds nothing and returns.
  voice::VoiceSession session = std::move(**held);
  held->reset();
  if (sign_out) {
    auto ending = voice::sign_out_end(std::move(listen), std::move(session));
    co_await std::move(ending);
  } else {
    auto ending = voice::end_cloud(std::move(listen), std::move(session));
    co_await std::move(ending);
  }
}

std::function<asio::awaitable<void>()> ending(voice::ListenContext listen, voice::VoiceSession session,
                                              bool sign_out) {
  // std::function needs a copyable callable; through the shared holder its copies refer to one
  // session, and whichever runs first takes it.
  auto held = std::make_shared<std::optional<voice::VoiceSession>>(std::move(session));
  return [listen = std::move(listen), held, sign_out] { return end_held(listen, held, sign_out); };
}

}  // namespace

asio::awaitable<platform::AccountWorkHost::ListenStop> AppAccountWorkHost::stop_listen(bool sign_out) {
  ListenStop out;
  if (sign_out) {
    auto stopping = voice::stop_before_sign_out(listen_);
    voice::SignOutStop stopped = co_await std::move(stopping);
    out.stopped = std::move(stopped.stopped);
    if (stopped.session) out.end_cloud = ending(listen_, std::move(*stopped.session), true);
    co_return out;
  }
  // Account deletion: voice_stop, its end in the background.
  auto stopping = voice::stop_session(listen_);
  voice::StopResult stopped = co_await std::move(stopping);
  // The status and the session are looked at separately: a failed stop that still yields a session
  // also gets its `end_cloud`.
  if (!stopped.status.ok()) out.stopped = Err(std::move(stopped.status).error());
  if (stopped.session) out.end_cloud = ending(listen_, std::move(*stopped.session), false);
  co_return out;
}

}  // namespace kestro::app
