/*
 * Drives one Listen run from the runtime's side. run_with checks the rate and registers the stop
 * flag, then run_engine starts the segmenter and decoder threads and stays in engine_loop, which
 * races their events against the session's stop signal and the capture's own signals. The threads
 * get no pointer to the Engine: they report through a bounded channel, and are ended by the stop
 * flag, the waker and the closing of that channel. The Engine lives in run_engine's frame and the
 * helper coroutines borrow it by raw pointer, so each must be awaited before that frame ends.
 */
#include "src/voice/audio/speech_pipeline.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "src/voice/audio/decode_queue.h"
#include "src/voice/audio/segmenter.h"
#include "src/voice/audio/speech_workers.h"

namespace kestro::voice {
namespace {

// The two worker threads of a run, joined in a blocking task at its end.
struct Workers {
  // Both are optional because join_workers also runs when the decoder could not be started and
  // only the segmenter exists.
  std::optional<WorkerThread> segmenter;
  std::optional<WorkerThread> decoder;
};

// Starts a worker of the run through the Listen area's SpeechWorkers, which keep its handle for the
// component's stop (none: on its own).
Result<WorkerThread> start_worker(const std::shared_ptr<SpeechWorkers>& speech_workers, std::string_view name,
                                  async::UniqueFunction<void()> body) {
  if (speech_workers) return speech_workers->start(name, std::move(body));
  return spawn_worker(name, std::move(body));
}

// Joins the segmenter, then the decoder; whether either ended by an exception.
asio::awaitable<bool> join_workers(std::shared_ptr<Workers> workers) {
  // The lambda shares ownership of the handles, so they stay valid on the blocking thread even if
  // the awaiting coroutine goes away first.
  auto job = [workers] {
    bool panicked = false;
    // The join stands left of `||` so that it runs whatever `panicked` holds. The other way round,
    // a segmenter that panicked would make the next line skip the decoder's join.
    if (workers->segmenter) panicked = workers->segmenter->join() || panicked;
    if (workers->decoder) panicked = workers->decoder->join() || panicked;
    return panicked;
  };
  auto joining = async::run_blocking(job);
  Result<bool> joined = co_await std::move(joining);
  co_return joined.ok() && *joined;
}

// A change of the capture seen by the engine loop: a new device notice (or its sender gone), or
// the capture's failure.
struct CaptureSignal {
  // Success means a new notice value is there to read; an error means its sender has gone.
  std::optional<Status> notice;
  std::optional<std::string> failure;
};

// What the engine loop works with, owned by run_with's frame.
struct Engine {
  Engine(AudioReceiver audio_in, EngineReceiver workers_in, TranscriptSender events_in,
         async::WatchReceiver<bool> stop_in, const time::Clock* clock_in)
      : audio(std::move(audio_in)),
        notice(audio.notice()),
        workers(std::move(workers_in)),
        events(std::move(events_in)),
        stop(std::move(stop_in)),
        clock(clock_in) {}

  AudioReceiver audio;
  TextWatchReceiver notice;
  // Cleared by engine_loop once the notice's sender has gone. Left set, the closed watch would
  // finish its wait in every round and keep the loop spinning.
  bool notice_open = true;
  EngineReceiver workers;
  TranscriptSender events;
  async::WatchReceiver<bool> stop;
  const time::Clock* clock;
  // Ready events received so far; the second one triggers the admission.
  unsigned ready = 0;
  // Set by activate. Until then capture_signal does not wait on the capture's failure.
  bool admitted = false;
  // Never notified: what a source that is switched off waits on.
  async::Notify never;
};

// Waits only on the sources that the two flags switch on. engine_loop calls it anew in every
// round, so a flag changed while handling one event takes effect in the next wait.
asio::awaitable<CaptureSignal> capture_signal(Engine* engine) {
  if (engine->notice_open && engine->admitted) {
    auto noticing = engine->notice.changed();
    auto failing = engine->audio.failure();
    auto raced = co_await async::race_fair(std::move(noticing), std::move(failing));
    if (raced.index() == 0) co_return CaptureSignal{std::move(std::get<0>(raced)), std::nullopt};
    co_return CaptureSignal{std::nullopt, std::move(std::get<1>(raced))};
  }
  if (engine->notice_open) {
    auto noticing = engine->notice.changed();
    Status changed = co_await std::move(noticing);
    co_return CaptureSignal{std::move(changed), std::nullopt};
  }
  if (engine->admitted) {
    auto failing = engine->audio.failure();
    std::string failure = co_await std::move(failing);
    co_return CaptureSignal{std::nullopt, std::move(failure)};
  }
  // With both sources off this must stay pending: returning at once would win engine_loop's race
  // every round and turn the loop into a busy one.
  auto waiting = engine->never.notified();
  co_await std::move(waiting);
  co_return CaptureSignal{};
}

// Hands `event` to the intake unless the stop signal changes first. False when the event was
// abandoned or the intake has gone: the loop then ends normally.
asio::awaitable<bool> deliver(Engine* engine, TranscriptEvent event) {
  auto sending = engine->events.send(std::move(event));
  auto stopping = engine->stop.changed();
  auto raced = co_await async::race_fair(std::move(sending), std::move(stopping));
  // Any change ends the send here, whatever value it carries; the caller then ends the run with
  // success.
  if (raced.index() == 1) co_return false;
  co_return std::get<0>(raced).ok();
}

// Opens the gate: the origin and the last signal first, then `active`, so that the capture sees
// the new origin whenever it sees the gate open.
void activate(Engine& engine) {
  CaptureCells& cells = engine.audio.cells();
  // One reading serves both cells, so the time since the last signal starts at zero when the gate
  // opens.
  const std::uint64_t now = host_now_ns(*engine.clock);
  cells.origin.store(now, std::memory_order_release);
  cells.last_signal.store(now, std::memory_order_release);
  cells.active.store(true, std::memory_order_release);
  engine.admitted = true;
}

// Both workers run: asks the intake for admission. None to go on listening; otherwise how the
// loop ends.
asio::awaitable<std::optional<Status>> admit(Engine* engine) {
  // The reply half travels inside the Admit event, and the intake answers through it. If the
  // intake drops it unanswered, recv below fails instead of waiting forever.
  auto [reply, answer] = async::oneshot<Result<void>>();
  TranscriptEvent request{TranscriptEvent::Admit{std::move(reply)}};
  auto sending = engine->events.send(std::move(request));
  Status sent = co_await std::move(sending);
  if (!sent.ok()) co_return Status{};
  // A stop signal that changed but still reads false only rebuilds the two waits. `answer` lives
  // outside the loop, so the admission is asked for once however many rounds this takes.
  while (true) {
    auto waiting = answer.recv();
    auto stopping = engine->stop.changed();
    auto raced = co_await async::race_fair(std::move(waiting), std::move(stopping));
    if (raced.index() == 1) {
      // A failed wait means the stop signal's sender has gone, which counts as a stop.
      if (!std::get<1>(raced).ok() || *engine->stop.borrow()) co_return Status{};
      continue;
    }
    // Two layers: the outer result fails when the reply was dropped without an answer, the inner
    // one carries the intake's refusal, whose text becomes the run's error.
    Result<Result<void>> answered = std::move(std::get<0>(raced));
    if (!answered.ok()) co_return Status(Err(std::string(kListenStartupInterrupted)));
    if (!answered->ok()) co_return Status(Err(std::move(*answered).error()));
    break;
  }
  // The gate opens before the intake is told Listening, so capture is already admitted when that
  // event arrives.
  activate(*engine);
  TranscriptEvent listening{TranscriptEvent::Listening{}};
  auto telling = deliver(engine, std::move(listening));
  if (!co_await std::move(telling)) co_return Status{};
  co_return std::nullopt;
}

// None to go on; otherwise how the loop ends.
asio::awaitable<std::optional<Status>> on_worker_event(Engine* engine, EngineEvent event) {
  if (std::holds_alternative<EngineEvent::Ready>(event.kind)) {
    // The first Ready makes the count 1 and returns; the second makes it 2 and asks for admission.
    // engine_loop awaits this handler, so further worker events stay in the channel until the
    // intake has answered.
    if (++engine->ready != 2 || engine->admitted) co_return std::nullopt;
    auto admitting = admit(engine);
    co_return co_await std::move(admitting);
  }
  if (auto* decoded = std::get_if<EngineEvent::Decoded>(&event.kind)) {
    TranscriptEvent turn{TranscriptEvent::Turn{std::move(decoded->text), decoded->recognized_at, decoded->start_ms,
                                               decoded->end_ms, decoded->source}};
    auto delivering = deliver(engine, std::move(turn));
    if (!co_await std::move(delivering)) co_return Status{};
    co_return std::nullopt;
  }
  if (auto* failed = std::get_if<EngineEvent::Failed>(&event.kind)) co_return Status(Err(std::move(failed->message)));
  co_return Status{};  // DecoderStopped
}

asio::awaitable<Status> engine_loop(Engine* engine) {
  // A stop raised before the run began may not show up as a change, so the current value is read
  // once before the first wait.
  if (*engine->stop.borrow()) co_return Status{};
  while (true) {
    auto receiving = engine->workers.recv();
    auto stopping = engine->stop.changed();
    auto capturing = capture_signal(engine);
    auto raced = co_await async::race_fair(std::move(receiving), std::move(stopping), std::move(capturing));
    if (raced.index() == 1) {
      if (!std::get<1>(raced).ok() || *engine->stop.borrow()) co_return Status{};
      continue;
    }
    if (raced.index() == 2) {
      CaptureSignal signal = std::move(std::get<2>(raced));
      if (signal.failure) co_return Status(Err(std::move(*signal.failure)));
      // Neither field set is the result of the branch that waits on `never`; there is nothing to
      // handle.
      if (!signal.notice) continue;
      if (!signal.notice->ok()) {
        engine->notice_open = false;
        continue;
      }
      // The watch holds only the latest text, so several changes between two rounds become one
      // Notice. An empty optional is forwarded like a text.
      std::optional<std::string> text = *engine->notice.borrow();
      TranscriptEvent notice{TranscriptEvent::Notice{std::move(text)}};
      auto delivering = deliver(engine, std::move(notice));
      if (!co_await std::move(delivering)) co_return Status{};
      continue;
    }
    Result<EngineEvent> event = std::move(std::get<0>(raced));
    // The channel closes without a DecoderStopped only when every worker dropped its sender early,
    // so this is an error and not a normal end.
    if (!event.ok()) co_return Status(Err(std::string(kTranscriptionStoppedUnexpectedly)));
    auto handling = on_worker_event(engine, std::move(event).value());
    std::optional<Status> ended = co_await std::move(handling);
    if (ended) co_return std::move(*ended);
  }
}

asio::awaitable<Status> run_engine(AudioReceiver audio, std::filesystem::path model, TranscribeTurn transcribe,
                                   std::shared_ptr<SpeechActivity> activity, TranscriptSender events,
                                   async::WatchReceiver<bool> stop, EngineSeams seams, StopFlag flag) {
  async::Runtime& runtime = async::runtime_of(co_await asio::this_coro::executor);
  // The chunks go to the segmenter's thread while the waker stays here, to end a wait on them at
  // shutdown.
  auto [chunks, waker] = audio.take_chunks();
  auto queue = std::make_shared<DecodeQueue>();
  auto [to_engine, from_workers] = engine_channel();
  auto workers = std::make_shared<Workers>();

  SegmenterRun segmenter{model, std::move(chunks), queue,       to_engine,   activity,     flag,
                         seams.open_detector, seams.clock, seams.peaks, seams.workers};
  auto segmenting = [run = std::move(segmenter)]() mutable { run_segmenter(std::move(run)); };
  Result<WorkerThread> segmenter_thread = start_worker(seams.workers, kSegmenterThread, std::move(segmenting));
  // A failure returns from here directly: no thread runs yet, so there is nothing to stop or join.
  workers->segmenter.emplace(KESTRO_CO_TRY(std::move(segmenter_thread)));

  CloudDecoderRun decoder{&runtime, std::move(transcribe), queue,       to_engine,   activity,
                          flag,     seams.policy,          seams.clock, seams.sleep, seams.workers};
  auto decoding = [run = std::move(decoder)]() mutable { run_cloud_decoder(std::move(run)); };
  Result<WorkerThread> decoder_thread = start_worker(seams.workers, kDecoderThread, std::move(decoding));
  if (!decoder_thread.ok()) {
    // The segmenter is already running, so it must be stopped and joined before the decoder's
    // start error is returned, in the same order as at a normal end.
    flag->store(true, std::memory_order_release);
    waker.wake();
    from_workers.close();
    auto joining = join_workers(workers);
    (void)co_await std::move(joining);
    co_return Status(Err(std::move(decoder_thread).error()));
  }
  // The local sender is dropped right after this. Otherwise the channel would stay open after both
  // workers had gone, and engine_loop's recv would never report it.
  workers->decoder.emplace(std::move(decoder_thread).value());
  { auto dropped = std::move(to_engine); }

  Engine engine(std::move(audio), std::move(from_workers), std::move(events), std::move(stop), seams.clock);
  auto looping = engine_loop(&engine);
  Status ended = co_await std::move(looping);

  // The flag goes up before the wake, since a segmenter woken with it still down could go back to
  // waiting. Closing the channel then frees a worker held up sending to a full one; without that
  // the join could wait forever.
  flag->store(true, std::memory_order_release);
  waker.wake();
  engine.workers.close();
  auto joining = join_workers(workers);
  const bool panicked = co_await std::move(joining);
  // A panic replaces whatever the loop ended with, a success included.
  if (panicked) co_return Status(Err(std::string(kTranscriptionWorkerPanicked)));
  co_return ended;
}

}  // namespace

asio::awaitable<Status> run_with(std::uint32_t sample_rate, AudioReceiver audio, std::filesystem::path model,
                                 TranscribeTurn transcribe, std::shared_ptr<SpeechActivity> activity,
                                 TranscriptSender events, async::WatchReceiver<bool> stop, EngineSeams seams) {
  // Both bounds are allowed: 8000 and 192000 pass, while 7999 ends the run with "Unsupported
  // system audio sample rate: 7999 Hz".
  if (sample_rate < kLowestSampleRate || sample_rate > kHighestSampleRate) {
    co_return Status(Err(std::string(kUnsupportedSampleRate) + std::to_string(sample_rate) + " Hz"));
  }
  silence_detection_library_logging();
  StopFlag flag = new_stop_flag();
  // Copies the workers pointer before `seams` is moved below. Its destructor raises the flag, so
  // the threads are asked to end even if this coroutine is destroyed while suspended.
  EngineRegistration registration(seams.workers, flag);
  auto running = run_engine(std::move(audio), std::move(model), std::move(transcribe), std::move(activity),
                            std::move(events), std::move(stop), std::move(seams), flag);
  Status ended = co_await std::move(running);
  co_return ended;
}

}  // namespace kestro::voice
