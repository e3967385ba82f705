// The listen demo: the recordings' check on files sox makes at test time, the play duration, and
// the demo commands against the fake platform on a runtime whose timers move only by hand (the
// preparation's repeats, cancels, replacements and a sign-out meanwhile; play and the scenario
// look-up).
#include "src/voice/demo/demo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/codec/base64.h"
#include "src/voice/session/answer_port.h"
#include "src/voice/cloud/cloud.h"
#include "tests/src/voice/listen_cloud_fixture.h"
#include "tests/support/private_pulse.h"

namespace kestro::voice::demo_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloud_fixture::api_path;
using cloud_fixture::platform_error;
using test_support::eventually;
using test_support::run_program;

// Tests the recording checks alone first, then the demo commands through a fixture that serves the
// catalog and prepare routes. A preparation posts to the prepare route, waits one second after
// each DEMO_PREPARING reply and posts again until scenarios arrive, which it checks and puts in
// the shared DemoStore. The look-up and play then read that store, and play sends the question
// into the transcript channel of the session that install_demo made current. Timers move only when
// a test advances them, so a test first waits for a request to arrive and then moves the clock.
constexpr std::string_view kProject = "project-1";

// Gives an empty string when the file cannot be opened.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A sine tone made by sox: `format` are sox's output options, the rate first ("-r", rate), then
// bits, channels, encoding; a length in samples ("56000s") counts at that rate.
std::string tone(const fs::path& folder, const std::string& name, std::vector<std::string> format,
                 std::string length) {
  const fs::path file = folder / (name + ".wav");
  // The rate goes in twice: here for the null input, so that synth counts a length in samples at
  // that rate, and again among the output options. The first two entries of format must therefore
  // be the rate, and at() throws when they are missing. -R keeps sox's dither repeatable.
  std::vector<std::string> command = {"sox", "-V1", "-R", format.at(0), format.at(1), "-n"};
  command.insert(command.end(), format.begin(), format.end());
  command.insert(command.end(), {file.string(), "synth", std::move(length), "sine", "440"});
  // Not fatal: after a sox failure the caller still gets whatever read_file finds.
  EXPECT_EQ(run_program(command), 0) << name;
  return read_file(file);
}

TEST(DemoRecordingTest, OnlyMonoSixteenBitRecordingsFromEightToFortyEightKilohertzPass) {
  test_support::TempFolder folder;
  struct Case {
    std::string name;
    std::vector<std::string> format;
    bool passes;
  };
  // 44.1 kHz lies inside the accepted range, so that row fails for its 32-bit float samples and
  // not for its rate. The two passing rows sit exactly on the limits of the range.
  const std::vector<Case> cases = {
      {"stereo", {"-r", "16000", "-b", "16", "-c", "2"}, false},
      {"8-bit", {"-r", "16000", "-b", "8", "-c", "1"}, false},
      {"44.1 kHz float", {"-r", "44100", "-e", "floating-point", "-b", "32", "-c", "1"}, false},
      {"96 kHz", {"-r", "96000", "-b", "16", "-c", "1"}, false},
      {"24-bit", {"-r", "16000", "-b", "24", "-c", "1"}, false},
      {"8 kHz", {"-r", "8000", "-b", "16", "-c", "1"}, true},
      {"48 kHz", {"-r", "48000", "-b", "16", "-c", "1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = tone(folder.path(), c.name, c.format, "0.25");
    Status checked = decode_pcm(wav);
    EXPECT_EQ(checked.ok(), c.passes);
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), kInvalidDemoAudio);
    }
  }

  // Broken files: cut inside the samples, cut inside the header, not a WAVE file, no samples.
  const std::string good = tone(folder.path(), "good", {"-r", "16000", "-b", "16", "-c", "1"}, "0.25");
  ASSERT_TRUE(decode_pcm(good).ok());
  // The same file with its data chunk emptied.
  const std::size_t data = good.find("data");
  // Must stop the test here, since the offsets below are counted from this position.
  ASSERT_NE(data, std::string::npos);
  // Keeps the chunk's four-byte name and four-byte length, then sets the length to zero, so the
  // chunk agrees with its own header and lacks only samples.
  std::string empty = good.substr(0, data + 8);
  empty.replace(data + 4, 4, std::string(4, '\0'));
  // Dropping one byte leaves half a 16-bit sample at the end. Thirty bytes stop inside the format
  // chunk, whose fields start at byte 20. The third has a RIFF header of another form type.
  for (const std::string& broken : {good.substr(0, good.size() - 1), good.substr(0, 30), std::string("RIFF....AVI "),
                                    empty}) {
    EXPECT_FALSE(decode_pcm(broken).ok());
  }
}

TEST(DemoRecordingTest, ThePlayedTurnLastsTheRecordingInWholeMilliseconds) {
  test_support::TempFolder folder;
  struct Case {
    std::string name;
    std::vector<std::string> format;
    std::string length;
    std::uint64_t ms;
  };
  // 56,000 samples at 16,000 a second are 3,500 ms. One sample at 48 kHz is about 0.02 ms and
  // rounds down to 0. 12,000 stereo frames at 8 kHz are 1,500 ms, where counting both channels
  // would give 3,000. The header reader accepts stereo although decode_pcm does not.
  const std::vector<Case> cases = {
      {"3.5 s at 16 kHz", {"-r", "16000", "-b", "16", "-c", "1"}, "56000s", 3500},
      {"one sample at 48 kHz", {"-r", "48000", "-b", "16", "-c", "1"}, "1s", 0},
      {"stereo counts frames", {"-r", "8000", "-b", "16", "-c", "2"}, "12000s", 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WavHeader> header = read_wav_header(tone(folder.path(), c.name, c.format, c.length));
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(demo_duration_ms(*header), c.ms);
  }
}

class DemoTest : public cloud_fixture::ListenCloudTest {
 protected:
  DemoTest() {
    fake.on_platform("GET", "listen-demo", [](const test_support::RecordedRequest&, const auto&) {
      return test_support::Reply::json(200, R"({"can_start":true,"remaining":2})");
    });
    fake.on_platform("POST", "listen-demo/prepare", [this](const test_support::RecordedRequest&, const auto&) {
      std::lock_guard lock(mutex);
      // Counts down by one per request: after set_preparing(2) two requests get the 409 and the
      // third gets the scenarios.
      if (preparing > 0) {
        --preparing;
        return platform_error(409, "DEMO_PREPARING");
      }
      return test_support::Reply::json(200, reply);
    });
    // Both scenarios share this 3.5-second recording, which is where the 3,500 ms in the play test
    // comes from.
    const std::string wav = tone(folder.path(), "question", {"-r", "16000", "-b", "16", "-c", "1"}, "56000s");
    scenarios = json::Value::array({json::Value{{"id", "s1"}, {"question", "What is your biggest weakness?"},
                                                {"audio_base64", codec::base64_encode(wav)}},
                                    json::Value{{"id", "s2"}, {"question", "Why us?"},
                                                {"audio_base64", codec::base64_encode(wav)}}});
    // Written without the mutex because no preparation has been started yet.
    reply = json::write_compact(json::Value{{"scenarios", scenarios}});
  }

  // The prepare route reads the members below, which go before the fake does.
  ~DemoTest() override { fake.stop(); }

  void set_preparing(int times) {
    std::lock_guard lock(mutex);
    preparing = times;
  }
  // The answers as a demo's preparation uses them: the project's answer context alone.
  class Answers final : public ListenAnswersPort {
   public:
    // An error, so a preparation that asked for this context instead of the demo one would not get
    // a usable answer.
    asio::awaitable<Result<std::string>> detection_context(std::string) override {
      co_return Err(std::string("no detections here"));
    }
    asio::awaitable<Result<std::string>> demo_answer_context(std::string project_id) override {
      // The id is pasted in unescaped, so it must hold nothing that JSON would need escaped.
      co_return std::string(R"({"project":")") + project_id + "\"}";
    }
    asio::awaitable<void> answer_session(AnswerRun) override { co_return; }
  };
  // Each call makes a new context around the same DemoStore, which is how a cancel, a second
  // preparation or a play finds what an earlier call left.
  ListenContext demo_context() {
    ListenContext listen = context();
    listen.demo = demo;
    listen.answers = std::make_shared<Answers>();
    return listen;
  }
  // Returns while the preparation is still running, so the test can move the clock, cancel or sign
  // out before joining it. Tests whose first reply is final use run instead.
  async::JoinHandle<Result<PreparedDemo>> prepare(std::string project = std::string(kProject)) {
    return async::spawn_joinable(runtime, voice_demo_prepare(demo_context(), owner, std::move(project)));
  }
  std::vector<json::Value> prepare_bodies() const {
    std::vector<json::Value> out;
    for (const auto& body : bodies("listen-demo/prepare")) out.push_back(json::parse(body).value());
    return out;
  }
  // Reads the store directly and sends no request.
  Result<Scenario> find(std::string_view id, std::string_view project = kProject) {
    return scenario(demo.get(), owner, project, id);
  }
  // A demo session installed as the current one, its intake's channel returned.
  TranscriptReceiver install_demo(std::string id, std::optional<std::string> scenario_id) {
    auto [sender, receiver] = transcript_channel();
    VoiceSession session;
    session.id = std::move(id);
    session.demo_scenario_id = std::move(scenario_id);
    session.events = sender;
    on_store(*voice, [&](VoiceRuntime& state) { state.session = std::move(session); });
    // The move is needed because a name from a structured binding is not moved implicitly on
    // return.
    return std::move(receiver);
  }

  test_support::TempFolder folder;
  std::shared_ptr<DemoStore> demo = std::make_shared<DemoStore>();
  json::Value scenarios;
  std::mutex mutex;  // guards preparing and reply
  int preparing = 0;
  std::string reply;
};

TEST_F(DemoTest, TheCatalogIsThePlatformsReplyForTheOwnerOnly) {
  Result<json::Value> catalog = run(voice_demo_catalog(demo_context(), owner));
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  EXPECT_EQ(json::write_compact(*catalog), R"({"can_start":true,"remaining":2})");
  const codec::Uuid other = codec::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7").value();
  Result<json::Value> refused = run(voice_demo_catalog(demo_context(), other));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "ACCOUNT_CHANGED");
  // Only the owner's call reached the platform; the other account was refused before a request was
  // made.
  EXPECT_EQ(fake.requests_to(api_path("listen-demo")).size(), 1u);
}

TEST_F(DemoTest, APreparationRepeatsEverySecondWhileThePlatformPreparesAndKeepsTheScenarios) {
  set_preparing(2);
  auto handle = prepare();
  for (std::size_t asked = 1; asked <= 2; ++asked) {
    // The request has to arrive before the clock moves, so that the second belongs to the wait
    // that follows it. Two refusals and two seconds lead to the third request, which succeeds.
    ASSERT_TRUE(eventually([&] { return bodies("listen-demo/prepare").size() == asked; }));
    advance_exactly(1s);
  }
  Result<PreparedDemo> prepared = joined(handle);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(json::to_value(*prepared), json::Value({{"scenarios", scenarios}}));

  // The same body each time: this preparation's id and the project's answer context.
  std::vector<json::Value> sent = prepare_bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], sent[2]);
  EXPECT_TRUE(codec::Uuid::parse(sent[0]["id"].get<std::string>()).ok());
  EXPECT_EQ(sent[0]["context"], R"({"project":"project-1"})");

  // The look-up matches owner, project and id.
  ASSERT_TRUE(find("s2").ok());
  EXPECT_EQ(find("s2")->question, "Why us?");
  EXPECT_EQ(find("s3").error(), kDemoScenarioUnavailable);
  EXPECT_EQ(find("s1", "project-2").error(), kDemoScenarioUnavailable);
  const codec::Uuid other = codec::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7").value();
  EXPECT_EQ(scenario(demo.get(), other, kProject, "s1").error(), kDemoScenarioUnavailable);
  // Having no store at all gives a different error from a store that lacks the scenario.
  EXPECT_EQ(scenario(nullptr, owner, kProject, "s1").error(), kDemoNotReady);

  // Cancelling drops them.
  ASSERT_TRUE(voice_demo_cancel(demo_context()).ok());
  EXPECT_EQ(find("s1").error(), kDemoScenarioUnavailable);
}

TEST_F(DemoTest, CancelOrASecondPreparationEndsTheWaitingOneWithActionCancelled) {
  // The single refusal goes to the first preparation, so the second gets its scenarios at once.
  set_preparing(1);
  auto first = prepare();
  ASSERT_TRUE(eventually([&] { return bodies("listen-demo/prepare").size() == 1; }));
  // Makes sure the first preparation is waiting on its timer when the second begins. The clock is
  // not moved in this half, so only the replacement can end that wait.
  ASSERT_TRUE(timers->wait_for_pending(1));
  auto second = prepare();
  Result<PreparedDemo> replaced = joined(first);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "ACTION_CANCELLED");
  Result<PreparedDemo> kept = joined(second);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_TRUE(find("s1").ok());
  std::vector<json::Value> sent = prepare_bodies();
  // The replaced preparation sent nothing more: one request from each, with different ids.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0]["id"], sent[1]["id"]);

  // Far more refusals than the test asks for, so this preparation can end only by the cancel. The
  // counts of 3 and 4 below include the two requests already sent.
  set_preparing(1000);
  auto waiting = prepare();
  ASSERT_TRUE(eventually([&] { return bodies("listen-demo/prepare").size() == 3; }));
  advance_exactly(1s);
  ASSERT_TRUE(eventually([&] { return bodies("listen-demo/prepare").size() == 4; }));
  // The new preparation has already taken the old one's scenarios away.
  EXPECT_EQ(find("s1").error(), kDemoScenarioUnavailable);
  ASSERT_TRUE(voice_demo_cancel(demo_context()).ok());
  Result<PreparedDemo> cancelled = joined(waiting);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "ACTION_CANCELLED");
}

TEST_F(DemoTest, ASignOutEndsTheRepeatsWithAuthRequiredAndLetsTheAccountGateGo) {
  set_preparing(1000);
  auto handle = prepare();
  ASSERT_TRUE(eventually([&] { return bodies("listen-demo/prepare").size() == 1; }));
  // A running preparation holds the account gate, so a change of account cannot begin.
  EXPECT_FALSE(store->gate().try_change().has_value());
  // Moving the session generation is what the preparation sees as a sign-out. It notices when its
  // timer fires, which is why the clock is advanced next.
  store->session_generation()->fetch_add(1);
  advance_exactly(1s);
  Result<PreparedDemo> prepared = joined(handle);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error(), "AUTH_REQUIRED");
  // The generation is checked before the repeat, so no second request goes out for the old
  // session.
  EXPECT_EQ(bodies("listen-demo/prepare").size(), 1u);
  EXPECT_TRUE(store->gate().try_change().has_value());
}

TEST_F(DemoTest, ABadRecordingOrReplyFailsThePreparationAndKeepsNoScenario) {
  test_support::TempFolder sounds;
  const std::string stereo = tone(sounds.path(), "stereo", {"-r", "16000", "-b", "16", "-c", "2"}, "0.1");
  json::Value bad = scenarios;
  // Only the second scenario is spoiled. The loop still expects s1 to be missing, so one bad
  // recording discards the whole reply.
  bad[1]["audio_base64"] = codec::base64_encode(stereo);
  json::Value wrapped = scenarios;
  std::string text = wrapped[0]["audio_base64"].get<std::string>();
  // The encoded recording is far longer than 76 characters, so the break falls inside it. 76 is
  // the usual line width of MIME base64, which the decoder does not accept here.
  wrapped[0]["audio_base64"] = text.insert(76, "\n");
  json::Value numeric = scenarios;
  numeric[0]["id"] = 7;
  struct Case {
    std::string name;
    std::string reply;
    std::string error;
  };
  // The first two rows are well-formed replies with bad audio, and the last two are faults of the
  // reply itself, hence the two codes. A repeated key is refused even though both values are the
  // same empty list.
  const std::vector<Case> cases = {
      {"stereo recording", json::write_compact(json::Value{{"scenarios", bad}}), "INVALID_DEMO_AUDIO"},
      {"base64 with a line break", json::write_compact(json::Value{{"scenarios", wrapped}}), "INVALID_DEMO_AUDIO"},
      {"id not text", json::write_compact(json::Value{{"scenarios", numeric}}), "INVALID_PLATFORM_RESPONSE"},
      {"key given twice", R"({"scenarios":[],"scenarios":[]})", "INVALID_PLATFORM_RESPONSE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      reply = c.reply;
    }
    Result<PreparedDemo> prepared = run(voice_demo_prepare(demo_context(), owner, std::string(kProject)));
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error(), c.error);
    EXPECT_EQ(find("s1").error(), kDemoScenarioUnavailable);
  }
  {
    std::lock_guard lock(mutex);
    // An empty list is a valid preparation, and a member that is not known is ignored and left out
    // of the result.
    reply = R"({"scenarios":[],"note":"ignored"})";
  }
  Result<PreparedDemo> none = run(voice_demo_prepare(demo_context(), owner, std::string(kProject)));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(json::write_compact(json::to_value(*none)), R"({"scenarios":[]})");
}

TEST_F(DemoTest, PlayHandsTheCurrentDemoSessionItsQuestionOnce) {
  Result<PreparedDemo> prepared = run(voice_demo_prepare(demo_context(), owner, std::string(kProject)));
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";

  // Not the current session, and a session without a scenario.
  TranscriptReceiver live = install_demo(id, std::nullopt);
  // The session is current here but the id differs; in the next call the id matches but the
  // session has no scenario. Both give the same error.
  EXPECT_EQ(run(voice_demo_play(demo_context(), "another")).error(), kDemoNotActive);
  EXPECT_EQ(run(voice_demo_play(demo_context(), id)).error(), kDemoNotActive);
  // A scenario the preparation does not have.
  TranscriptReceiver unknown = install_demo(id, "s9");
  // Play reports a missing scenario as kDemoNotReady, where the look-up itself says
  // kDemoScenarioUnavailable.
  EXPECT_EQ(run(voice_demo_play(demo_context(), id)).error(), kDemoNotReady);

  TranscriptReceiver events = install_demo(id, "s1");
  ASSERT_TRUE(run(voice_demo_play(demo_context(), id)).ok());
  // The second play succeeds as well but sends nothing, which the failed try_recv at the end of
  // this block shows.
  ASSERT_TRUE(run(voice_demo_play(demo_context(), id)).ok());
  Result<TranscriptEvent> event = events.try_recv();
  ASSERT_TRUE(event.ok());
  auto* turn = std::get_if<TranscriptEvent::Turn>(&event->kind);
  ASSERT_NE(turn, nullptr);
  EXPECT_EQ(turn->text, "What is your biggest weakness?");
  EXPECT_EQ(turn->start_ms, 0u);
  // The turn spans the recording's own length, 56,000 samples at 16 kHz, counted from 0.
  EXPECT_EQ(turn->end_ms, 3500u);
  EXPECT_FALSE(turn->recognized_at.has_value());
  EXPECT_EQ(turn->source, Source::system);
  EXPECT_FALSE(events.try_recv().ok());

  // The intake has gone.
  TranscriptReceiver gone = install_demo(id, "s2");
  { auto dropped = std::move(gone); }
  EXPECT_EQ(run(voice_demo_play(demo_context(), id)).error(), kDemoNotActive);
  // The session is marked as having sent its question even though the send found no receiver.
  EXPECT_TRUE(on_store(*voice, [](VoiceRuntime& state) { return state.session->demo_question_sent; }));
}

}  // namespace
}  // namespace kestro::voice::demo_test
