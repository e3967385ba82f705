/*
 * Plans a question detection before its turn is committed and decides later whether the result
 * still fits. Prefetcher::plan reads the ledger's positions under the dialogue lock, lets the lock
 * go, and then gathers the context and the stored turns. The resulting Prefetch passes through the
 * queue in Prefetches to the ready slot, where committed puts it and take removes it. Prefetches
 * has no lock of its own; the queueing here runs under the dialogue's lock.
 */
#include "src/voice/session/prefetch.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/async/time.h"
#include "src/cloud_actions/local_content.h"
#include "src/voice/cloud/cloud.h"
#include "src/voice/session/dialogue.h"
#include "src/voice/transcripts/transcript_reads.h"
#include "src/voice/session/voice_store.h"

namespace kestro::voice {
namespace {

// The returned reference points into `request`, so it lasts no longer than that request.
const cloud_actions::AudioInput& planned_window(const cloud_actions::ActionRequest& request) {
  if (!request.audio) {
    std::fputs("kestro: a planned detection has a window\n", stderr);
    std::abort();
  }
  return *request.audio;
}

std::vector<cloud_actions::TranscriptTurn> action_turns(std::vector<SpokenTurn> spoken) {
  std::vector<cloud_actions::TranscriptTurn> turns;
  turns.reserve(spoken.size());
  for (SpokenTurn& turn : spoken) {
    turns.push_back({turn.id, turn.seq, turn.source == Source::microphone, turn.start_ms, turn.end_ms,
                     std::move(turn.text)});
  }
  return turns;
}

}  // namespace

Plan::Plan(std::uint64_t after_seq, std::uint64_t through_seq, std::string context, codec::Uuid session_id,
           json::Value transcript)
    : transcript(std::move(transcript)) {
  request.id = codec::Uuid::v4();
  request.kind = cloud_actions::ActionKind::kQuestionDetection;
  request.session_id = session_id;
  // `final` keeps its default here, and Prefetches::take compares it with what the caller asks
  // for.
  cloud_actions::AudioInput audio;
  audio.after_seq = after_seq;
  audio.through_seq = through_seq;
  audio.context = std::move(context);
  request.audio = std::move(audio);
}

json::Value Plan::body() const {
  const cloud_actions::AudioInput& window = planned_window(request);
  json::Value body = json::Value::object();
  body["id"] = request.id.to_string();
  body["after_seq"] = window.after_seq;
  body["through_seq"] = window.through_seq;
  body["context"] = window.context;
  body["transcript"] = transcript;
  return body;
}

Prefetch::Prefetch(Plan plan, std::string text, DetectionReceiver result)
    : request(std::move(plan.request)), text(std::move(text)), result(std::move(result)) {}

const cloud_actions::AudioInput& Prefetch::window() const { return planned_window(request); }

// The coroutine works on the member `result`, so the Prefetch must stay alive and in place until
// it completes.
asio::awaitable<std::optional<DetectionResult>> Prefetch::outcome() {
  auto receiving = async::timeout(kPrefetchWait, result.recv());
  auto received = co_await std::move(receiving);
  // A time limit that passed, or a sender gone without sending: nothing to use.
  if (!received.ok()) co_return std::nullopt;
  co_return std::move(received).value();
}

void Prefetches::transcribed(Prefetch prefetch) {
  queue_.push_back(std::move(prefetch));
  while (queue_.size() > kQueuedPrefetches) queue_.pop_front();
}

void Prefetches::committed(std::uint64_t seq, bool from_microphone, std::string_view text) {
  // A ready prefetch ends at the turn that was committed with it, so the next commit drops it even
  // when nothing replaces it.
  ready_.reset();
  // The microphone turn has taken a number that a queued prefetch may have been planned for, so
  // that prefetch can no longer match its own turn.
  if (from_microphone) {
    while (!queue_.empty() && queue_.front().window().through_seq <= seq) queue_.pop_front();
    return;
  }
  // With 5, 6 and 7 queued, a commit of 6 releases 5, compares the text of 6 and leaves 7 waiting.
  // Two plans made before a commit share a number; the first with equal text wins, and the other
  // goes at a later commit.
  while (!queue_.empty()) {
    const std::uint64_t through = queue_.front().window().through_seq;
    if (through > seq) return;
    Prefetch front = std::move(queue_.front());
    queue_.pop_front();
    if (through == seq && front.text == text) {
      ready_.emplace(std::move(front));
      return;
    }
  }
}

std::optional<Prefetch> Prefetches::take(std::uint64_t after_seq, std::uint64_t through_seq, bool final,
                                         std::string_view context) {
  std::optional<Prefetch> taken = std::move(ready_);
  // Moving out of an optional leaves it engaged, so without this reset the slot would still seem
  // to hold a prefetch. It also means that a mismatch below uses the prefetch up.
  ready_.reset();
  if (!taken) return std::nullopt;
  const cloud_actions::AudioInput& window = taken->window();
  if (window.after_seq != after_seq || window.through_seq != through_seq || window.final.value != final ||
      window.context != context) {
    return std::nullopt;
  }
  return taken;
}

asio::awaitable<bool> has_spare_turns(std::shared_ptr<CloudSession> session, std::uint64_t reserve,
                                      std::chrono::nanoseconds now) {
  return session->spare_classifications(reserve, now);
}

Prefetcher::Prefetcher(PrefetchContext context, std::string project_id, std::string session_id,
                       SharedDialogue dialogue)
    : context_(std::move(context)),
      project_id_(std::move(project_id)),
      session_id_(std::move(session_id)),
      dialogue_(std::move(dialogue)) {}

// The ledger may move on once the lock is released, so a plan is only a forecast; committed and
// take discard it if the numbers turn out differently.
asio::awaitable<std::optional<Plan>> Prefetcher::plan() {
  std::uint64_t after_seq = 0;
  std::uint64_t through_seq = 0;
  {
    auto locking = dialogue_->lock();
    auto dialogue = co_await std::move(locking);
    if (dialogue->coordinator_busy) co_return std::nullopt;
    after_seq = dialogue->ledger.cursor;
    // With the cursor at 4 and the next ledger number 6, the window is (4, 7]: turns 5 and 6 are
    // already numbered and 7 is the one being transcribed.
    through_seq = dialogue->ledger.next_number + 1;
  }

  auto finding = current_cloud(context_.store, session_id_);
  std::shared_ptr<CloudSession> cloud = co_await std::move(finding);
  if (!cloud || is_finishing(*cloud)) co_return std::nullopt;
  auto checking = has_spare_turns(cloud, kCoordinatorReserve, context_.clock->monotonic());
  const bool spare = co_await std::move(checking);
  if (!spare) co_return std::nullopt;

  auto building = context_.detection_context(project_id_);
  Result<std::string> context = co_await std::move(building);
  if (!context.ok()) co_return std::nullopt;

  json::Value transcript = json::Value::array();
  // When the coming turn is the first, nothing is stored yet: the transcript stays an empty array
  // and the data folder is not asked for.
  if (through_seq > 1) {
    Result<std::filesystem::path> root = context_.data_directory();
    if (!root.ok()) co_return std::nullopt;
    TranscriptWindow window;
    // The last turn of the window is still being transcribed, so reading stops one before it. For
    // after_seq 20 and through_seq 23 the bounds are 7 and 22, which reads turns 8 to 22. The
    // lower bound is 0 for an after_seq of 12 or less, where the unsigned subtraction would wrap.
    window.through = through_seq - 1;
    // From sequence after_seq - 12 on: the window's turns and up to twelve before them.
    window.after = after_seq > kDetectionContextTurns ? after_seq - kDetectionContextTurns - 1 : 0;
    auto reading = transcript_store::read_window(context_.store->transcripts(), std::move(root).value(),
                                                 cloud->owner(), cloud->id(), window);
    auto read = co_await std::move(reading);
    if (!read.ok()) co_return std::nullopt;
    auto selected = cloud_actions::select_transcript(action_turns(std::move(read).value()),
                                                     cloud_actions::ActionKind::kQuestionDetection, after_seq,
                                                     through_seq - 1);
    if (!selected.ok()) co_return std::nullopt;
    transcript = cloud_actions::transcript_json(*selected);
  }
  co_return Plan(after_seq, through_seq, std::move(context).value(), cloud->id(), std::move(transcript));
}

asio::awaitable<void> Prefetcher::transcribed(Prefetch prefetch) {
  auto locking = dialogue_->lock();
  auto dialogue = co_await std::move(locking);
  dialogue->prefetches.transcribed(std::move(prefetch));
}

}  // namespace kestro::voice
