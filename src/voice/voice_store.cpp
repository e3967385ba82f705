/*
 * Runs reads and changes of the listen state as jobs on one sequence, which takes the place of a
 * lock. Each coroutine builds a job that holds a shared pointer to the store, awaits its result,
 * and turns a failed run into an idle or empty answer. Announcing a stop bypasses the sequence, so
 * it need not queue behind a running job.
 */
#include "src/voice/voice_store.h"

#include <utility>

namespace kestro::voice {
namespace {

// The jobs of the operations, built outside the coroutines that run them.
auto cloud_job(std::shared_ptr<VoiceStore> store, std::string session_id) {
  return [store = std::move(store), session_id = std::move(session_id)]() -> std::shared_ptr<CloudSession> {
    const VoiceRuntime& runtime = store->runtime_on_sequence();
    // A null answer can also mean that the session matches but has no client yet.
    if (runtime.session && runtime.session->id == session_id) return runtime.session->cloud;
    return nullptr;
  };
}

auto change_job(std::shared_ptr<VoiceStore> store, std::string session_id, StatusChange change) {
  return [store = std::move(store), session_id = std::move(session_id),
          change = std::move(change)]() -> std::optional<VoiceStatus> {
    VoiceRuntime& runtime = store->runtime_on_sequence();
    // The change runs only after the id matched, so one meant for an earlier session cannot touch
    // its successor.
    if (!runtime.session || runtime.session->id != session_id || !change(runtime)) return std::nullopt;
    return runtime.status;
  };
}

}  // namespace

VoiceStore::VoiceStore(async::Runtime& runtime)
    : sequence_(std::make_shared<async::Sequence>(runtime, "listen")),
      checker_(*sequence_),
      start_interrupt_(async::watch(std::monostate{}).first) {}

VoiceRuntime& VoiceStore::runtime_on_sequence() {
  KESTRO_ON_SEQUENCE(checker_);
  return runtime_;
}

void VoiceStore::announce_stop() {
  // The count rises before the signal is sent, so a start woken by the signal already sees the new
  // count.
  stops_announced_.fetch_add(1, std::memory_order_acq_rel);
  start_interrupt_.send_replace(std::monostate{});
}

asio::awaitable<VoiceStatus> VoiceStore::status() {
  auto job = [self = shared_from_this()] { return self->runtime_on_sequence().status; };
  auto reading = sequence_->run(job);
  Result<VoiceStatus> read = co_await std::move(reading);
  co_return read.ok() ? std::move(read).value() : VoiceStatus::idle();
}

asio::awaitable<std::optional<VoiceSession>> VoiceStore::take_for_stop() {
  auto job = [self = shared_from_this()] {
    VoiceRuntime& runtime = self->runtime_on_sequence();
    std::optional<VoiceSession> taken = std::move(runtime.session);
    // Moving from an optional leaves it engaged; without the reset the slot would look occupied
    // and install_on_sequence would refuse the next session.
    runtime.session.reset();
    return taken;
  };
  auto taking = sequence_->run(job);
  Result<std::optional<VoiceSession>> taken = co_await std::move(taking);
  if (!taken.ok()) co_return std::nullopt;
  co_return std::move(taken).value();
}

asio::awaitable<std::shared_ptr<CloudSession>> VoiceStore::current_cloud(std::string session_id) {
  auto job = cloud_job(shared_from_this(), std::move(session_id));
  auto finding = sequence_->run(job);
  Result<std::shared_ptr<CloudSession>> found = co_await std::move(finding);
  co_return found.ok() ? std::move(found).value() : nullptr;
}

asio::awaitable<std::optional<VoiceStatus>> VoiceStore::change(std::string session_id, StatusChange change) {
  auto job = change_job(shared_from_this(), std::move(session_id), std::move(change));
  auto changing = sequence_->run(job);
  Result<std::optional<VoiceStatus>> changed = co_await std::move(changing);
  if (!changed.ok()) co_return std::nullopt;
  co_return std::move(changed).value();
}

std::optional<VoiceStatus> VoiceStore::install_on_sequence(VoiceSession session, VoiceStatus status) {
  VoiceRuntime& runtime = runtime_on_sequence();
  // None means installed. A returned status means the slot was taken, and the session passed in is
  // dropped.
  if (runtime.session) return runtime.status;
  runtime.session = std::move(session);
  runtime.status = std::move(status);
  return std::nullopt;
}

}  // namespace kestro::voice
