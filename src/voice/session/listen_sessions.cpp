/*
 * Holds the one installed session and the status shown for it, and carries out each query or
 * change as a plain function that does not suspend, so a check and the change after it are one
 * step to other jobs. Access to the pair goes through runtime(), which checks the sequence; most
 * calls that name a session then go through find(), so a late task gets an empty answer instead of
 * touching a successor. A session enters by install, receives its capture and later its platform
 * client, and leaves when an ending moves it out of the slot.
 */
#include "src/voice/session/listen_sessions.h"

#include <utility>

#include "src/voice/audio/audio_stream.h"
#include "src/voice/demo/demo.h"
#include "src/voice/demo/demo_store.h"

namespace kestro::voice {
namespace {

// Stops a capture where it is (on the sequence).
void stop_now(std::shared_ptr<SystemAudioStream> stream) {
  // The pointer is null when the capture has not arrived yet or an ending already took it out.
  if (stream) std::move(*stream).stop();
}

}  // namespace

ListenSessions::ListenSessions(async::Sequence& sequence) : checker_(sequence) {}

VoiceRuntime& ListenSessions::runtime() {
  KESTRO_ON_SEQUENCE(checker_);
  return runtime_;
}

const VoiceRuntime& ListenSessions::runtime() const {
  KESTRO_ON_SEQUENCE(checker_);
  return runtime_;
}

// The one place that tells whether a session id is the installed session's.
VoiceSession* ListenSessions::find(const std::string& session_id) {
  VoiceRuntime& state = runtime();
  if (!state.session || state.session->id != session_id) return nullptr;
  // Points into the slot itself, so it holds only until the session is reset or moved out; use it
  // within the same job.
  return &*state.session;
}

const VoiceSession* ListenSessions::find(const std::string& session_id) const {
  const VoiceRuntime& state = runtime();
  if (!state.session || state.session->id != session_id) return nullptr;
  return &*state.session;
}

VoiceStatus ListenSessions::status() const { return runtime().status; }

bool ListenSessions::installed(const std::string& session_id) const { return find(session_id) != nullptr; }

std::optional<std::string> ListenSessions::installed_id() const {
  const VoiceRuntime& state = runtime();
  if (!state.session) return std::nullopt;
  return state.session->id;
}

std::optional<VoiceStatus> ListenSessions::install(VoiceSession session, VoiceStatus status) {
  VoiceRuntime& state = runtime();
  // An empty answer means success here: a returned status belongs to the session already running,
  // and the new session and status are dropped.
  if (state.session) return state.status;
  state.session = std::move(session);
  state.status = std::move(status);
  return std::nullopt;
}

void ListenSessions::withdraw(const std::string& session_id) {
  if (find(session_id) == nullptr) return;
  VoiceRuntime& state = runtime();
  state.session.reset();
  state.status = VoiceStatus::idle();
}

std::shared_ptr<SystemAudioStream> ListenSessions::capture_arrived(const std::string& session_id,
                                                                   std::shared_ptr<SystemAudioStream> stream) {
  VoiceSession* session = find(session_id);
  // A non-null answer leaves the caller owning a running capture that it must stop; null means the
  // session now holds it.
  if (session == nullptr) return stream;
  session->audio = std::move(stream);
  return nullptr;
}

std::optional<ListenSessions::ForAdmission> ListenSessions::for_admission(const std::string& session_id) const {
  const VoiceSession* session = find(session_id);
  if (session == nullptr || !session->audio || !session->audio->window) return std::nullopt;
  return ForAdmission{session->demo_scenario_id, session->audio->window};
}

bool ListenSessions::admitted(const std::string& session_id, std::shared_ptr<CloudSession> client) {
  VoiceSession* session = find(session_id);
  if (session == nullptr) return false;
  session->cloud = std::move(client);
  return true;
}

std::shared_ptr<CloudSession> ListenSessions::cloud(const std::string& session_id) const {
  const VoiceSession* session = find(session_id);
  // Null has two meanings: the session is not installed, or it is installed but not yet admitted.
  return session != nullptr ? session->cloud : nullptr;
}

std::optional<std::string> ListenSessions::demo_scenario(const std::string& session_id) const {
  const VoiceSession* session = find(session_id);
  return session != nullptr ? session->demo_scenario_id : std::nullopt;
}

Result<std::optional<ListenSessions::DemoQuestion>> ListenSessions::send_demo_question(
    const std::string& session_id, const std::function<Result<TranscriptEvent::Turn>(const std::string&)>& prepare) {
  VoiceSession* session = find(session_id);
  if (session == nullptr) return Err(std::string(kDemoNotActive));
  // Tested before the scenario and the intake, so a repeated request is a success with no
  // question, and prepare is not run again.
  if (session->demo_question_sent) return std::optional<DemoQuestion>();
  if (!session->demo_scenario_id) return Err(std::string(kDemoNotActive));
  // Runs inside this job while `session` points into the slot, so prepare must not remove or
  // replace the session.
  TranscriptEvent::Turn turn = KESTRO_TRY(prepare(*session->demo_scenario_id));
  if (!session->events) return Err(std::string(kDemoNotReady));
  // Set only after prepare and the intake check have passed, so a failed attempt can be repeated.
  session->demo_question_sent = true;
  return std::optional<DemoQuestion>(DemoQuestion{*session->events, std::move(turn)});
}

std::optional<VoiceStatus> ListenSessions::change_status(const std::string& session_id, const StatusChange& change) {
  if (find(session_id) == nullptr) return std::nullopt;
  VoiceStatus& status = runtime().status;
  // The change edits the stored status in place: returning false only withholds the copy to
  // publish and does not undo edits already made.
  if (!change(status)) return std::nullopt;
  return status;
}

std::optional<VoiceStatus> ListenSessions::set_credit_budget(const std::string& session_id,
                                                             std::optional<CreditBudget> budget) {
  VoiceStatus& status = runtime().status;
  if (!status.session_id || *status.session_id != session_id) return std::nullopt;
  status.credit_budget = std::move(budget);
  return status;
}

std::optional<VoiceStatus> ListenSessions::set_listen_limit(const std::string& session_id, SessionDeadline deadline) {
  VoiceStatus& status = runtime().status;
  if (!status.session_id || *status.session_id != session_id) return std::nullopt;
  status.listen_limit = deadline;
  return status;
}

std::optional<VoiceSession> ListenSessions::take_for_stop() {
  VoiceRuntime& state = runtime();
  std::optional<VoiceSession> taken = std::move(state.session);
  // Moving from an optional leaves it engaged with a moved-from value; without the reset the slot
  // would still count as occupied and block the next install.
  state.session.reset();
  return taken;
}

std::optional<VoiceSession> ListenSessions::stop_any(VoiceStatus idle) {
  VoiceRuntime& state = runtime();
  std::optional<VoiceSession> session = std::move(state.session);
  state.session.reset();
  if (session) {
    session->stop.send_replace(true);
    // The returned session therefore carries no capture, and its holder has only the rest of the
    // ending to do.
    stop_now(std::move(session->audio));
  }
  state.status = std::move(idle);
  return session;
}

std::optional<VoiceSession> ListenSessions::stop(const std::string& session_id, VoiceStatus idle) {
  if (find(session_id) == nullptr) return std::nullopt;
  VoiceRuntime& state = runtime();
  state.status = std::move(idle);
  std::optional<VoiceSession> session = std::move(state.session);
  state.session.reset();
  // Dereferenced without a test because find() has just shown, in this same job, that the slot is
  // filled.
  session->stop.send_replace(true);
  stop_now(std::move(session->audio));
  return session;
}

std::optional<VoiceSession> ListenSessions::take_failed(const std::string& session_id,
                                                        const std::function<VoiceStatus(const VoiceStatus&)>& next) {
  if (find(session_id) == nullptr) return std::nullopt;
  VoiceRuntime& state = runtime();
  std::optional<VoiceSession> session = std::move(state.session);
  state.session.reset();
  // `next` sees the status as it was at the failure, since only the slot has been emptied so far.
  state.status = next(state.status);
  return session;
}

ListenSessions::Finishing ListenSessions::finish_answer(VoiceStatus idle) {
  VoiceRuntime& state = runtime();
  Finishing out;
  // Finishing twice is harmless: the first call leaves the phase "answering" and the session
  // installed, so a second call comes here again, finds no capture and returns an empty stream.
  if (state.status.phase == kPhaseAnswering && state.session.has_value()) {
    VoiceSession& session = *state.session;
    session.finish.send_replace(true);
    out.stream = std::move(session.audio);
    session.audio.reset();
    // Copied, not moved: the session stays installed and its tasks still reach the client through
    // cloud().
    out.cloud = session.cloud;
    state.status.active = false;
  } else if (state.status.phase == kPhaseAnswering) {
    // Reached when the session was taken without touching the status, as take_for_stop does.
    state.status = std::move(idle);
  } else {
    // Neither stop nor finish is raised on this path and the capture is still inside the session,
    // so ending both falls to the caller; `taken` is empty when nothing was installed.
    out.taken = std::move(state.session);
    state.session.reset();
    state.status = std::move(idle);
  }
  return out;
}

}  // namespace kestro::voice
