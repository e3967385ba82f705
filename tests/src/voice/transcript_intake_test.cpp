// The transcript intake and upload of a listen session against the fake platform, on a runtime
// whose timers move only by hand: admission through the intake, turns made durable before they
// are shown, recorded in the dialogue and uploaded; notices; the intake's failures; the upload's
// batches and its stop.
#include "src/voice/session/transcript_intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/voice/audio/audio_stream.h"
#include "src/voice/demo/demo_store.h"
#include "src/voice/transcripts/transcript_errors.h"
#include "src/voice/transcripts/transcript_reads.h"
#include "src/voice/session/transcript_upload.h"
#include "tests/src/voice/listen_cloud_fixture.h"

namespace kestro::voice::intake_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloud_fixture::api_path;
using cloud_fixture::kSessionText;
using test_support::eventually;

constexpr std::string_view kProject = "project-1";

// Only the text is required. The default range of 1000 to 2000 ms is valid, and without a
// recognition instant the settle deadline is taken from the clock at recording time.
TranscriptEvent turn(std::string text, Source source = Source::system,
                     std::optional<std::chrono::nanoseconds> recognized_at = std::nullopt, std::uint64_t start_ms = 1000,
                     std::uint64_t end_ms = 2000) {
  return TranscriptEvent{TranscriptEvent::Turn{std::move(text), recognized_at, start_ms, end_ms, source}};
}

// Runs the real intake coroutine on the runtime while the test plays the other side: it feeds
// events through the channel and watches the stored status, the dialogue, the transcript file and
// the fake platform. One fixture can start several sessions in turn if `id`, `stop` and `finish`
// are replaced between them.
class IntakeTest : public cloud_fixture::ListenCloudTest {
 protected:
  // The emit hook is called from the intake's side while the test reads the count, hence the lock.
  // Events other than status changes are accepted but not kept.
  ListenContext intake_context() {
    ListenContext listen = context();
    listen.demo = demo;
    listen.cloud.voice.emit = [this](std::string_view event, const json::Value& payload) {
      std::lock_guard lock(mutex);
      if (event == kVoiceStatusChanged) emitted.push_back(payload);
      return Status{};
    };
    return listen;
  }
  // The session as the Listen start leaves it, and its intake running.
  void start() {
    // The session has to be in the store before the intake is spawned, since the intake works on
    // the session with this id and the status that belongs to it.
    VoiceSession session;
    session.id = id;
    session.stop = stop.first;
    session.finish = finish.first;
    session.audio = std::make_shared<SystemAudioStream>(SystemAudioStream::demo());
    session.demo_scenario_id = demo_scenario;
    on_store(*voice, [&](VoiceRuntime& runtime_state) {
      runtime_state.session = std::move(session);
      runtime_state.status.session_id = id;
      runtime_state.status.phase = kPhaseConnecting;
      // A value that must disappear: the first test expects an empty transcript after Listening,
      // which an untouched status would fail.
      runtime_state.status.transcript = "left over";
    });
    auto [sender, receiver] = transcript_channel();
    // The fixture keeps a sender of its own; the local one goes when this function returns.
    events = sender;
    intake = async::spawn_joinable(runtime, run_transcript_intake(intake_context(), id,
                                                                  std::move(receiver), std::string(kProject), owner,
                                                                  finish.first, dialogue, notifier, stop.second));
  }
  // Success means the channel took the event, not that the intake has handled it, so tests wait
  // for the effect. A failed ASSERT leaves only this helper, not the test that called it.
  void send(TranscriptEvent event) { ASSERT_TRUE(run(events->send(std::move(event))).ok()); }
  // Sends Admit and waits for the answer.
  Status admit() {
    // The answer has two layers. The outer result fails if no answer arrives, the inner one is the
    // admission's own verdict; both are flattened into one status here.
    auto [reply, answer] = async::oneshot<Result<void>>();
    send(TranscriptEvent{TranscriptEvent::Admit{std::move(reply)}});
    Result<Result<void>> answered = run(answer.recv());
    if (!answered.ok()) return Err(answered.error());
    return *answered;
  }
  // Sends no stop itself. A test that expects a running intake to end normally must signal the
  // stop first, while failures are expected to end it unaided.
  void wait_for_intake_end() {
    auto ended = joined(*intake);
    EXPECT_TRUE(ended.ok());
  }
  // The ledger numbers from 0, so its next number is also the count of turns recorded so far.
  std::size_t recorded_turns() { return dialogue->blocking_lock()->ledger.next_number; }
  VoiceStatus status() { return stored_status(*voice); }
  std::size_t emits() {
    std::lock_guard lock(mutex);
    return emitted.size();
  }
  fs::path transcript() const { return transcript_store::path(data.path(), owner, codec::Uuid::parse(id).value()); }
  // Reads the file from disk and not the intake's memory, so it shows what was really written,
  // even while the intake is running.
  std::vector<SpokenTurn> stored() {
    auto read = transcript_store::read_blocking(data.path(), owner, codec::Uuid::parse(id).value());
    EXPECT_TRUE(read.ok()) << read.error();
    return read.ok() ? read->turns : std::vector<SpokenTurn>{};
  }
  // The number of events in each upload request.
  std::vector<std::size_t> uploads() {
    // The sizes are in request order, so a test can check how a backlog was split.
    std::vector<std::size_t> out;
    for (const std::string& body : bodies(cloud_fixture::session_route("events"))) {
      out.push_back(json::parse(body).value()["events"].size());
    }
    return out;
  }

  std::string id = std::string(kSessionText);
  std::optional<std::string> demo_scenario;
  std::shared_ptr<DemoStore> demo = std::make_shared<DemoStore>();
  SharedDialogue dialogue = std::make_shared<async::Mutex<Dialogue>>();
  std::shared_ptr<async::Notify> notifier = std::make_shared<async::Notify>();
  std::optional<TranscriptSender> events;
  std::optional<async::JoinHandle<void>> intake;
  std::mutex mutex;  // guards emitted
  std::vector<json::Value> emitted;
};

TEST_F(IntakeTest, TurnsAreDurableBeforeTheyAreShownRecordedAndUploaded) {
  start();
  // Admission has to come first: it creates the transcript, and a turn sent before it would end
  // the session with an error.
  ASSERT_TRUE(admit().ok());
  EXPECT_TRUE(fs::exists(transcript()));

  // Listening in a session without a demo: an empty live transcript.
  send(TranscriptEvent{TranscriptEvent::Listening{}});
  // The event is handled on a runtime thread, so the status is polled and not read once.
  ASSERT_TRUE(eventually([&] { return status().phase == kPhaseListening; }));
  EXPECT_EQ(status().transcript, "");

  // A capture notice shows as the error and goes again.
  send(TranscriptEvent{TranscriptEvent::Notice{"Audio paused; waiting for the audio device"}});
  ASSERT_TRUE(eventually([&] { return status().error.has_value(); }));
  EXPECT_EQ(status().error, "Audio paused; waiting for the audio device");
  send(TranscriptEvent{TranscriptEvent::Notice{std::nullopt}});
  ASSERT_TRUE(eventually([&] { return !status().error.has_value(); }));

  // An instant in the past tells the two possible deadlines apart: 2 s ago plus 350 ms lies 1650
  // ms behind the clock, whereas counting from the recording would put it 350 ms ahead.
  const std::chrono::nanoseconds recognized = clock.monotonic() - 2s;
  send(turn("  so what brings you here  ", Source::system, recognized));
  // Once the ledger counts the turn, the status is read without waiting, so the text must be shown
  // no later than it is recorded. Its outer spaces are kept.
  ASSERT_TRUE(eventually([&] { return recorded_turns() == 1; }));
  EXPECT_EQ(status().transcript, "  so what brings you here  ");
  EXPECT_EQ(dialogue->blocking_lock()->settle_at, recognized + 350ms);

  // The microphone is written and recorded, but shows nothing and emits nothing.
  const std::size_t before = emits();
  send(turn("I saw the posting", Source::microphone));
  ASSERT_TRUE(eventually([&] { return recorded_turns() == 2; }));
  EXPECT_EQ(emits(), before);
  EXPECT_EQ(status().transcript, "  so what brings you here  ");

  // Without a recognition instant the deadline counts from the moment the turn is recorded.
  send(turn("tell me about your last job"));
  // The exact comparison below works because the clock stands still between the recording and the
  // check.
  ASSERT_TRUE(eventually([&] { return recorded_turns() == 3; }));
  EXPECT_EQ(status().transcript, "tell me about your last job");
  EXPECT_EQ(dialogue->blocking_lock()->settle_at, clock.monotonic() + 350ms);
  EXPECT_EQ(dialogue->blocking_lock()->ledger.turns().back().source, Source::system);
  (void)run(notifier->notified());  // woken

  // The intake has not been stopped yet, so these lines reached the file without a final flush at
  // the end of the session.
  std::vector<SpokenTurn> written = stored();
  // Both sources share one numbering: the microphone turn took 2, so the second system turn after
  // it is 3.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].text, "  so what brings you here  ");
  EXPECT_EQ(written[1].source, Source::microphone);
  EXPECT_EQ(written[2].seq, 3u);

  // Every committed turn reaches the platform session, numbered from 1.
  ASSERT_TRUE(eventually([&] { return fake.listen_session(id)->event_seq == 3; }));
  // Only the start of the first request is checked. How the three turns are spread over requests
  // depends on when the upload picks them up.
  auto first = json::parse(bodies("sessions/" + id + "/events").front()).value();
  EXPECT_EQ(first["events"][0]["seq"], 1);

  // With no failure in this session, the intake runs on until it is told to stop.
  stop.first.send_replace(true);
  wait_for_intake_end();
}

TEST_F(IntakeTest, ListeningInADemoSessionShowsTheScenariosQuestion) {
  {
    // The inner block gives the store's lock back before the session starts, so that it is free
    // when the intake looks up the scenario.
    auto held = demo->lock();
    ASSERT_TRUE(held.ok());
    **held = Preparation{std::string(kProject), PreparedDemo{{Scenario{"s1", "Why should we hire you?", ""}}},
                         async::watch(false).first, codec::Uuid::v4(), owner};
  }
  // Must be set before start, which copies it into the session, and must match the id of the
  // prepared scenario.
  demo_scenario = "s1";
  start();
  ASSERT_TRUE(admit().ok());
  send(TranscriptEvent{TranscriptEvent::Listening{}});
  ASSERT_TRUE(eventually([&] { return status().phase == kPhaseListening; }));
  EXPECT_EQ(status().transcript, "Why should we hire you?");
  stop.first.send_replace(true);
  wait_for_intake_end();
}

// Each round runs a session of its own and sends no stop, so the wait below returns only if the
// failure itself ends the intake.
TEST_F(IntakeTest, AFailedTurnOrAdmissionEndsTheSessionWithItsError) {
  struct Case {
    std::string name;
    bool admitted;
    TranscriptEvent event;
    std::string error;
  };
  std::vector<Case> cases;
  // The only case without a transcript file, because the admission that would create it never
  // happened.
  cases.push_back({"a turn before admission", false, turn("hello"), std::string(kTranscriptNotInitialized)});
  cases.push_back({"a blank turn", true, turn(" \n\t "), std::string(transcript_errors::kInvalidTurn)});
  // The end lies one millisecond before the start, the smallest range that is refused; the journal
  // accepts an equal start and end.
  cases.push_back({"ending before it starts", true, turn("hello", Source::system, std::nullopt, 2000, 1999),
                   std::string(transcript_errors::kInvalidTurn)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (c.admitted) {
      ASSERT_TRUE(admit().ok());
    }
    send(std::move(c.event));
    wait_for_intake_end();
    EXPECT_EQ(status().phase, kPhaseError);
    EXPECT_EQ(status().error, c.error);
    // A refused turn leaves the file of an admitted session in place, and the check below finds no
    // turn in it.
    EXPECT_EQ(fs::exists(transcript()), c.admitted);
    if (c.admitted) {
      EXPECT_TRUE(stored().empty());
    }
    // The next round needs a fresh id because a journal refuses to be created over an existing
    // file, and fresh channels because the old ones belong to the finished session.
    id = codec::Uuid::v4().to_string();
    stop = async::watch(false);
    finish = async::watch(false);
  }
}

TEST_F(IntakeTest, AnAdmissionWhoseAskerHasGoneEndsTheIntakeWithoutUpload) {
  start();
  {
    // The receiver is destroyed before Admit is sent, so the intake finds out that nobody is
    // waiting only when it tries to reply.
    auto [reply, answer] = async::oneshot<Result<void>>();
    { auto dropped = std::move(answer); }
    send(TranscriptEvent{TranscriptEvent::Admit{std::move(reply)}});
  }
  wait_for_intake_end();
  // The file shows that the admission was carried out and that it was the reply that failed.
  EXPECT_TRUE(fs::exists(transcript()));
  EXPECT_TRUE(stored().empty());
  // The channel is closed for everybody else.
  EXPECT_FALSE(run(events->send(turn("hello"))).ok());
  // The platform saw no events request, so the upload sent nothing for this session.
  EXPECT_TRUE(bodies(cloud_fixture::session_route("events")).empty());
}

TEST_F(IntakeTest, AnAdmissionThatFailsIsAnsweredAndEndsTheSession) {
  start();
  // Set after start but before admit: the session is requested from the platform as part of the
  // admission, so the failure is in place in time.
  fake.fail_next("POST", api_path("sessions"), cloud_fixture::platform_error(403, "LISTEN_NOT_ALLOWED"));
  Status admitted = admit();
  ASSERT_FALSE(admitted.ok());
  // The same platform code must reach both sides, the asker through the reply and the user through
  // the status.
  EXPECT_EQ(admitted.error(), "LISTEN_NOT_ALLOWED");
  wait_for_intake_end();
  EXPECT_EQ(status().error, "LISTEN_NOT_ALLOWED");
  // The transcript was created before the admission and stays with its header.
  EXPECT_TRUE(fs::exists(transcript()));
}

// Drives the upload coroutine directly with a journal and its outbox. The intake is not started,
// so the tests decide when the journal goes away and when the stop comes.
class UploadTest : public IntakeTest {
 protected:
  std::unique_ptr<TranscriptJournal> journal() {
    // EXPECT is used because ASSERT needs a function that returns void; a failure here still goes
    // on to unwrap the result.
    auto created = run(TranscriptJournal::create(voice->transcripts(), data.path(),
                                                 codec::Uuid::parse(kSessionText).value(), owner,
                                                 std::string(kProject), &clock));
    EXPECT_TRUE(created.ok());
    return std::move(created).value();
  }
  // The texts count from 0 while the journal numbers its turns from 1.
  void append(TranscriptJournal& journal, int turns) {
    for (int i = 0; i < turns; ++i) {
      auto appended = run(journal.append(Source::system, 0, 10, "turn " + std::to_string(i)));
      ASSERT_TRUE(appended.ok());
    }
  }
};

TEST_F(UploadTest, ABacklogGoesOutInBatchesOfThirtyTwoAfterTheJournalHasGone) {
  std::shared_ptr<CloudSession> cloud = open_installed();
  auto writer = journal();
  append(*writer, 70);
  // Taken after the appends, the outbox still hands over all 70 turns, so they were kept for it
  // from the start.
  auto outbox = writer->outbox();
  ASSERT_TRUE(outbox.ok());
  // Destroying the writer means no more turns can come. The upload must drain the backlog and then
  // end by itself, as no stop is sent here.
  writer.reset();
  auto upload = async::spawn_joinable(
      runtime, run_transcript_upload(context(), std::string(kSessionText), cloud, std::move(outbox).value(), stop.second));
  ASSERT_TRUE(joined(upload).ok());
  // 32 + 32 + 6 = 70: full batches first, then the rest without waiting for it to fill up.
  EXPECT_EQ(uploads(), (std::vector<std::size_t>{32, 32, 6}));
  EXPECT_EQ(fake.listen_session(std::string(kSessionText))->event_seq, 70u);
}

TEST_F(UploadTest, AStopWhileWaitingForTurnsEndsTheUploadWithoutARequest) {
  std::shared_ptr<CloudSession> cloud = open_installed();
  auto writer = journal();
  // Taken from a journal without turns, so the upload has nothing to send and can only wait.
  auto outbox = writer->outbox();
  ASSERT_TRUE(outbox.ok());
  auto upload = async::spawn_joinable(
      runtime, run_transcript_upload(context(), std::string(kSessionText), cloud, std::move(outbox).value(), stop.second));
  // The upload may see the stop before or during its wait; both must end it without a request.
  stop.first.send_replace(true);
  ASSERT_TRUE(joined(upload).ok());
  // Appended only after the upload was joined: the journal still takes turns with its reader gone,
  // and none of them is sent.
  append(*writer, 3);
  EXPECT_TRUE(uploads().empty());
  // A session that stopped is not ended by the upload.
  EXPECT_NE(stored_status(*voice).phase, kPhaseError);
}

}  // namespace
}  // namespace kestro::voice::intake_test
