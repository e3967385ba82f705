/*
 * Runs each store operation as one job on the store's sequence and turns what comes back into a
 * plain answer, so that callers see no error when the sequence refuses a job. Announcing a stop
 * goes another way: it touches only an atomic counter and a watch channel from the calling thread,
 * and so never queues behind a job.
 */
#include "src/voice/session/voice_store.h"

#include <utility>

namespace kestro::voice {

// sequence_ is declared before sessions_ and so is built first; sessions_ takes a reference to the
// sequence it points at.
VoiceStore::VoiceStore(async::Runtime& runtime)
    : sequence_(std::make_shared<async::Sequence>(runtime, "listen")),
      sessions_(*sequence_),
      start_interrupt_(async::watch(std::monostate{}).first) {}

void VoiceStore::announce_stop() {
  // Counted before the signal is sent, so a start that the signal wakes already finds the higher
  // number in stops_announced().
  stops_announced_.fetch_add(1, std::memory_order_acq_rel);
  start_interrupt_.send_replace(std::monostate{});
}

asio::awaitable<VoiceStatus> VoiceStore::status() {
  // The job holds a share of the store, which keeps the store alive until the job is gone, even if
  // the caller has dropped its own pointer.
  auto job = [self = shared_from_this()] { return self->sessions_.status(); };
  auto reading = sequence_->run(job);
  Result<VoiceStatus> read = co_await std::move(reading);
  co_return read.ok() ? std::move(read).value() : VoiceStatus::idle();
}

asio::awaitable<std::optional<VoiceSession>> VoiceStore::take_for_stop() {
  auto job = [self = shared_from_this()] { return self->sessions_.take_for_stop(); };
  auto taking = sequence_->run(job);
  Result<std::optional<VoiceSession>> taken = co_await std::move(taking);
  if (!taken.ok()) co_return std::nullopt;
  co_return std::move(taken).value();
}

asio::awaitable<std::shared_ptr<CloudSession>> VoiceStore::current_cloud(std::string session_id) {
  auto job = [self = shared_from_this(), session_id = std::move(session_id)] {
    return self->sessions_.cloud(session_id);
  };
  auto finding = sequence_->run(job);
  Result<std::shared_ptr<CloudSession>> found = co_await std::move(finding);
  co_return found.ok() ? std::move(found).value() : nullptr;
}

asio::awaitable<std::optional<VoiceStatus>> VoiceStore::change(std::string session_id, StatusChange change) {
  auto job = [self = shared_from_this(), session_id = std::move(session_id), change = std::move(change)] {
    return self->sessions_.change_status(session_id, change);
  };
  auto changing = sequence_->run(job);
  Result<std::optional<VoiceStatus>> changed = co_await std::move(changing);
  // None has two causes here that the caller cannot tell apart: the job did not run, or it ran and
  // reported no change.
  if (!changed.ok()) co_return std::nullopt;
  co_return std::move(changed).value();
}

}  // namespace kestro::voice
