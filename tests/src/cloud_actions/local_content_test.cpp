/*
 * Tests how finished actions are kept on disk, how transcript turns are chosen for a request, and
 * how both are combined into the content attached to it. Each saved action is one JSON file in its
 * owner's results folder, and a completed compression also leaves a record under its session's id.
 * What save_local_result writes is read by local_snapshot, looked up by attach_local_content and
 * deleted by remove_results, so most checks save first and then use one of the others. The tests
 * on files work in a temporary folder; those of attached content also replace the transcript with
 * turns held in memory. Selection and JSON writing are plain functions and need neither folder nor
 * runtime.
 */
#include "src/cloud_actions/local_content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "src/cloud_actions/errors.h"
#include "tests/support/temp_folder.h"

namespace kestro::cloud_actions {
namespace {

asio::awaitable<Result<std::vector<TranscriptTurn>>> failing() { co_return Err(std::string("Transcript unreadable")); }

// Keeps only the permission bits, so that the result can be compared with values such as 0600; the
// file type is masked out.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class LocalResults : public ::testing::Test {
 protected:
  // Sets only what saving a result needs: id, kind and session. Tests that attach content add text
  // or audio themselves.
  ActionRequest request(ActionKind kind, std::optional<codec::Uuid> session) const {
    ActionRequest made;
    made.id = id;
    made.kind = kind;
    made.session_id = session;
    return made;
  }
  // Status and result must fit together for a snapshot to be read back: a failed one with a result
  // is refused as inconsistent.
  ActionSnapshot snapshot(ActionStatus status, std::optional<std::string> result) const {
    ActionSnapshot made;
    made.id = id;
    made.status = status;
    made.result = std::move(result);
    return made;
  }
  // The folder belongs to one owner, so the same action id under another owner is a different
  // file.
  std::filesystem::path results() const { return folder.path() / "cloud-actions" / owner.to_string() / "results"; }
  std::filesystem::path result_file() const { return results() / (id.to_string() + ".json"); }

  test_support::TempFolder folder;
  // Built from `folder`, which must therefore be declared first.
  DataDirectory data{folder.path()};
  // Given in upper case, while ids are written in lower case; the folder name follows the written
  // form.
  codec::Uuid owner = *codec::Uuid::parse("7A0C3F5E-2B4D-4E6F-8A1B-3C5D7E9F1A2B");
  codec::Uuid id = *codec::Uuid::parse("0b5c2a7e-9d31-4f60-8e2a-4c1d9b7f3e55");
  codec::Uuid session = *codec::Uuid::parse("c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f");
};

TEST_F(LocalResults, AFinishedActionIsSavedPrivatelyAndReadBack) {
  ActionSnapshot done = snapshot(ActionStatus::kCompleted, "The answer.");
  ASSERT_TRUE(save_local_result(data, owner, request(ActionKind::kScreen, std::nullopt), done).ok());
  // Compared as exact text: the order of the keys, the indentation and null for absent values are
  // all part of the stored format.
  EXPECT_EQ(test_support::read_text(result_file()),
            "{\n"
            "  \"session_id\": null,\n"
            "  \"kind\": \"screen\",\n"
            "  \"snapshot\": {\n"
            "    \"id\": \"0b5c2a7e-9d31-4f60-8e2a-4c1d9b7f3e55\",\n"
            "    \"status\": \"completed\",\n"
            "    \"result\": \"The answer.\",\n"
            "    \"error_code\": null,\n"
            "    \"source\": null,\n"
            "    \"expires_at\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode_of(result_file()), 0600u);
  // The three folders from results up to cloud-actions are all created by the save, and each of
  // them is closed to other users.
  for (auto dir : {results(), results().parent_path(), results().parent_path().parent_path()}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  auto read = local_snapshot(data, owner, id);
  ASSERT_TRUE(read.ok()) << read.error();
  // Compares the whole snapshot, not just its result, so a field lost on the way to disk or back
  // would show.
  EXPECT_EQ(*read, done);

  // A later save replaces it; a running snapshot is not saved at all.
  ActionSnapshot failed = snapshot(ActionStatus::kFailed, std::nullopt);
  ASSERT_TRUE(save_local_result(data, owner, request(ActionKind::kScreen, session), failed).ok());
  // Saving a running snapshot reports success but writes nothing. If it wrote, the failed result
  // saved just before would be lost.
  ASSERT_TRUE(save_local_result(data, owner, request(ActionKind::kScreen, session),
                                snapshot(ActionStatus::kRunning, std::nullopt))
                  .ok());
  EXPECT_EQ(*local_snapshot(data, owner, id), failed);
}

TEST_F(LocalResults, ACompletedCompressionBecomesItsSessionsLatest) {
  // For a session's latest compression a second file is written, named after the session and
  // holding only the action's id as a JSON string. A reader goes from session to action id, and
  // from there to the action's own result file.
  ActionSnapshot done = snapshot(ActionStatus::kCompleted, R"({"through_seq":4})");
  ASSERT_TRUE(save_local_result(data, owner, request(ActionKind::kContextCompression, session), done).ok());
  const auto record = results() / "compressions" / (session.to_string() + ".json");
  EXPECT_EQ(test_support::read_text(record), "\"" + id.to_string() + "\"");
  EXPECT_EQ(mode_of(record.parent_path()), 0700u);

  // Without a session the result is kept, and the request was wrong.
  std::filesystem::remove_all(results());
  // The error comes after the result file has been written, so a failed save does not mean that
  // nothing was stored. The folder was emptied first, so the file found below is from this call.
  auto saved = save_local_result(data, owner, request(ActionKind::kContextCompression, std::nullopt), done);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), kInvalidBody);
  EXPECT_TRUE(std::filesystem::exists(result_file()));
  EXPECT_FALSE(std::filesystem::exists(results() / "compressions"));
}

TEST_F(LocalResults, WhatCannotBeReadIsNotASavedResult) {
  auto nothing = local_snapshot(data, owner, id);
  // A missing file is a success with an empty value. Callers can so tell "nothing saved" from a
  // file that exists but cannot be used, which is an error.
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(*nothing);

  struct Case {
    const char* what;
    std::string content;
    std::string_view error;
  };
  const std::string other = codec::Uuid::v4().to_string();
  // Content that does not form a stored record gives the storage error. A well-formed record whose
  // snapshot is about another action, or contradicts itself, gives the error for an invalid
  // platform response.
  const Case cases[] = {
      {"an empty object", "{}", kActionStorageUnavailable},
      {"no JSON", "{\"kind\":", kActionStorageUnavailable},
      {"another action's snapshot",
       R"({"kind":"screen","snapshot":{"id":")" + other + R"(","status":"failed"}})", kInvalidPlatformResponse},
      {"an inconsistent snapshot",
       R"({"kind":"screen","snapshot":{"id":")" + id.to_string() + R"(","status":"failed","result":"x"}})",
       kInvalidPlatformResponse},
  };
  // Nothing has been saved in this test, so the folder has to be made before files can be put into
  // it.
  std::filesystem::create_directories(results());
  for (const Case& c : cases) {
    test_support::write_text(result_file(), c.content);
    auto read = local_snapshot(data, owner, id);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }
  // Missing session_id and unknown keys are fine.
  test_support::write_text(result_file(), R"({"extra":1,"kind":"text","snapshot":{"id":")" + id.to_string() +
                                              R"(","status":"cancelled"}})");
  auto read = local_snapshot(data, owner, id);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ((*read)->status, ActionStatus::kCancelled);

  // No data directory, or one where a folder cannot be made.
  auto nowhere = local_snapshot(std::nullopt, owner, id);
  // Having no data directory is an error, and not the same as having no saved result.
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error(), kActionStorageUnavailable);
  // A plain file stands where the data directory should be. No folder can be created below a file,
  // whatever rights the test runs with.
  test_support::write_text(folder.path() / "file", "x");
  auto blocked = save_local_result(DataDirectory(folder.path() / "file"), owner, request(ActionKind::kScreen, {}),
                                   snapshot(ActionStatus::kFailed, std::nullopt));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), kActionStorageUnavailable);
}

TEST_F(LocalResults, TextRequestsCarryNoLocalContent) {
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 1}};
  ActionRequest asked = request(ActionKind::kScreen, std::nullopt);
  asked.text = "Question";
  asked.local_content = json::Value{{"transcript", "from the page"}};
  // The empty TranscriptSource has no window function, so a request with text has to be finished
  // before the transcript is asked.
  auto attached = async::block_on(runtime, attach_local_content(data, TranscriptSource{}, &asked, owner), std::chrono::seconds(10));
  ASSERT_TRUE(attached.ok());
  // Content that came with the request is removed, not passed on, since a text request has none of
  // its own.
  EXPECT_FALSE(asked.local_content);

  ActionRequest sessionless = request(ActionKind::kLiveAnswer, std::nullopt);
  sessionless.local_content = json::Value::object();
  auto refused = async::block_on(runtime, attach_local_content(data, TranscriptSource{}, &sessionless, owner), std::chrono::seconds(10));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kInvalidBody);
  // A refused request keeps its content; it is not cleared first as for the text request above.
  EXPECT_EQ(sessionless.local_content, json::Value::object());
}

// ---- transcript selection and local content

TranscriptTurn turn(std::uint64_t seq, std::string text = "words") {
  return TranscriptTurn{codec::Uuid::v4(), seq, false, seq * 1000, seq * 1000 + 900, std::move(text)};
}

// Both ends are included: turns(1, 40) makes 40 turns. The default text has five characters, so
// 100 such turns come to 500 and stay far from the limit on characters.
std::vector<TranscriptTurn> turns(std::uint64_t first, std::uint64_t last) {
  std::vector<TranscriptTurn> made;
  for (std::uint64_t seq = first; seq <= last; ++seq) made.push_back(turn(seq));
  return made;
}

std::vector<std::uint64_t> seqs(const std::vector<TranscriptTurn>& selected) {
  std::vector<std::uint64_t> out;
  for (const auto& t : selected) out.push_back(t.seq);
  return out;
}

// Takes the same inclusive bounds as turns, so an expected range can be written just as the turns
// were made.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t seq = first; seq <= last; ++seq) out.push_back(seq);
  return out;
}

TEST(SelectTranscript, EachKindSelectsItsWindow) {
  // As `through` this sets no upper bound, so only the rule of the kind decides.
  const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
  // Live answers: the newest turn always, older ones while the sum stays within 2000 characters.
  std::vector<TranscriptTurn> sized = {turn(1, std::string(1500, 'a')), turn(2, std::string(400, 'b')),
                                       turn(3, std::string(200, 'c'))};
  // Counted from the newest: 200 and 400 make 600, and another 1500 would make 2100, so turn 1 is
  // left out.
  EXPECT_EQ(seqs(*select_transcript(sized, ActionKind::kLiveAnswer, 0, all)), (std::vector<std::uint64_t>{2, 3}));
  // The newest turn alone has 2500 characters and is still sent, so a long last turn never leaves
  // an empty transcript.
  EXPECT_EQ(seqs(*select_transcript({turn(1), turn(2, std::string(2500, 'x'))}, ActionKind::kLiveAnswer, 0, all)),
            (std::vector<std::uint64_t>{2}));
  // Characters, not bytes: 1000 two-byte letters and 1000 more are exactly 2000.
  std::string wide;
  // Each of these letters takes two bytes. Counted in bytes the two turns would come to 3000 and
  // turn 1 would drop out.
  for (int i = 0; i < 1000; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(seqs(*select_transcript({turn(1, wide), turn(2, std::string(1000, 'e'))}, ActionKind::kLiveAnswer, 0,
                                    all)),
            (std::vector<std::uint64_t>{1, 2}));
  // With such short texts the number of turns is what limits: the newest 100 of 150 are 51 to 150.
  EXPECT_EQ(seqs(*select_transcript(turns(1, 150), ActionKind::kLiveAnswer, 0, all)), range(51, 150));
  EXPECT_EQ(seqs(*select_transcript(turns(1, 150), ActionKind::kScreen, 0, all)), range(51, 150));

  // A detection also gets the 12 turns up to and including `after`, as context for the new ones:
  // 30 - 12 = 18, so it starts at 19.
  EXPECT_EQ(seqs(*select_transcript(turns(1, 40), ActionKind::kQuestionDetection, 30, all)), range(19, 40));
  // 5 - 12 would fall below zero, which an unsigned number cannot hold. The start is held at the
  // beginning, so every turn is included.
  EXPECT_EQ(seqs(*select_transcript(turns(1, 40), ActionKind::kQuestionDetection, 5, all)), range(1, 40));
  // A compression has no overlap and starts right after `after`.
  EXPECT_EQ(seqs(*select_transcript(turns(1, 40), ActionKind::kContextCompression, 10, all)), range(11, 40));
  // Never past through_seq.
  EXPECT_EQ(seqs(*select_transcript(turns(1, 40), ActionKind::kContextCompression, 10, 20)), range(11, 20));
  EXPECT_EQ(seqs(*select_transcript(turns(1, 40), ActionKind::kLiveAnswer, 0, 3)), range(1, 3));

  // These kinds are refused when there are too many turns, where a live answer would just drop the
  // older ones. After 10, compression would take 150 turns and detection, with its overlap, all
  // 160.
  for (ActionKind kind : {ActionKind::kContextCompression, ActionKind::kQuestionDetection}) {
    auto too_many = select_transcript(turns(1, 160), kind, 10, all);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error(), kInputTooLarge);
  }
}

TEST(TranscriptJson, TurnsBecomeRequestObjectsInOrder) {
  const codec::Uuid id = *codec::Uuid::parse("0B5C2A7E-9D31-4F60-8E2A-4C1D9B7F3E55");
  // The boolean picks the source: true is written as microphone, false as system. The id is parsed
  // from upper case and written in lower case.
  json::Value written =
      transcript_json({TranscriptTurn{id, 7, true, 120, 980, "Hello?"}, TranscriptTurn{id, 8, false, 1000, 1500, "Hi"}});
  EXPECT_EQ(json::write_compact(written),
            R"([{"event_id":"0b5c2a7e-9d31-4f60-8e2a-4c1d9b7f3e55","seq":7,"source":"microphone","start_ms":120,)"
            R"("end_ms":980,"text":"Hello?"},{"event_id":"0b5c2a7e-9d31-4f60-8e2a-4c1d9b7f3e55","seq":8,)"
            R"("source":"system","start_ms":1000,"end_ms":1500,"text":"Hi"}])");
}

// Adds a transcript held in memory to the results folder of LocalResults. Tests change `stored` or
// replace `source.window` before they call attach, and read from `asked` which windows were
// requested.
class AttachLocalContent : public LocalResults {
 protected:
  AttachLocalContent() {
    // The lambda is not a coroutine itself: it notes the window at once and returns the coroutine
    // made by give, which has its own copy of the turns.
    source.window = [this](std::filesystem::path, codec::Uuid, codec::Uuid, TurnWindow window) {
      asked.push_back(window);
      return give(stored, window);
    };
  }
  // Plays the transcript's side of a window. `through` always applies, while `after` counts only
  // when no limit is set; with a limit the newest turns up to that number are returned. From 40
  // turns, a window through 35 after 18 gives 19 to 35.
  static asio::awaitable<Result<std::vector<TranscriptTurn>>> give(std::vector<TranscriptTurn> all, TurnWindow window) {
    std::vector<TranscriptTurn> out;
    for (auto& t : all) {
      if (t.seq > window.through) continue;
      if (!window.limit && t.seq <= window.after) continue;
      out.push_back(t);
    }
    // Removes from the front, so the newest turns stay and their order is kept.
    if (window.limit && out.size() > *window.limit) out.erase(out.begin(), out.end() - *window.limit);
    co_return out;
  }

  // The session is always set, because a live answer without one is refused before its window is
  // looked at.
  ActionRequest listen(ActionKind kind, std::uint64_t after, std::uint64_t through) const {
    ActionRequest made = request(kind, session);
    made.audio = AudioInput{after, through, "", std::nullopt, {}};
    return made;
  }
  // Changes the request in place through the pointer, so a test looks at the request afterwards
  // for the attached content.
  Status attach(ActionRequest* asked_for) {
    return async::block_on(runtime, attach_local_content(data, source, asked_for, owner), std::chrono::seconds(10));
  }
  // A saved completed result of action `action`.
  void saved(codec::Uuid action, ActionKind kind, std::string result) {
    ActionRequest done = request(kind, session);
    done.id = action;
    ActionSnapshot snap;
    snap.id = action;
    snap.status = ActionStatus::kCompleted;
    snap.result = std::move(result);
    ASSERT_TRUE(save_local_result(data, owner, done, snap).ok());
  }

  async::Runtime runtime{async::RuntimeOptions{.async_threads = 1}};
  std::vector<TranscriptTurn> stored = turns(1, 40);
  // One entry per call to the source, in the order of the calls.
  std::vector<TurnWindow> asked;
  TranscriptSource source;
};

TEST_F(AttachLocalContent, ADetectionCarriesItsWindowAndALiveAnswerItsQuestionAndCompression) {
  ActionRequest detection = listen(ActionKind::kQuestionDetection, 30, 35);
  ASSERT_TRUE(attach(&detection).ok());
  ASSERT_EQ(asked.size(), 1u);
  // The overlap is already part of the question to the transcript: 30 - 12 = 18, exclusive, so the
  // first turn is 19.
  EXPECT_EQ(asked[0].after, 18u);
  EXPECT_EQ(asked[0].through, 35u);
  EXPECT_FALSE(asked[0].limit);
  const json::Value& content = *detection.local_content;
  // All three keys are present in the content; a part that does not apply is null and not left
  // out.
  EXPECT_EQ(content.size(), 3u);
  EXPECT_EQ(content["transcript"].size(), 17u);  // 19 to 35
  EXPECT_EQ(content["transcript"][0]["seq"], 19u);
  EXPECT_TRUE(content["detection"].is_null());
  EXPECT_TRUE(content["compression"].is_null());  // not looked for in a detection

  const codec::Uuid detected = codec::Uuid::v4();
  const codec::Uuid compressed = codec::Uuid::v4();
  saved(detected, ActionKind::kQuestionDetection, R"({"decision":"answer"})");
  ActionRequest compression = request(ActionKind::kContextCompression, session);
  compression.id = compressed;
  ActionSnapshot compression_done;
  compression_done.id = compressed;
  compression_done.status = ActionStatus::kCompleted;
  compression_done.result = R"({"summary":"s","through_seq":20})";
  ASSERT_TRUE(save_local_result(data, owner, compression, compression_done).ok());

  ActionRequest answer = listen(ActionKind::kLiveAnswer, 30, 40);
  answer.audio->question = QuestionReference{detected, 0};
  ASSERT_TRUE(attach(&answer).ok());
  // A live answer asks for the newest 100 turns up to `through`. Its own `after` of 30 is not
  // used, so the window starts from 0.
  EXPECT_EQ(asked.back().limit, std::optional<std::uint64_t>(100));
  EXPECT_EQ(asked.back().after, 0u);
  // The saved result is carried as text and not as nested JSON, hence the escaped quotes.
  EXPECT_EQ(json::write_compact((*answer.local_content)["detection"]),
            R"({"action_id":")" + detected.to_string() + R"(","result":"{\"decision\":\"answer\"}"})");
  // The request names the detection but not the compression, which is found through the record of
  // the session's latest one.
  EXPECT_EQ((*answer.local_content)["compression"]["action_id"], compressed.to_string());
  EXPECT_EQ((*answer.local_content)["compression"]["result"], *compression_done.result);

  // A compression that covers turns past the request's window is left out.
  ActionRequest earlier = listen(ActionKind::kLiveAnswer, 0, 15);
  ASSERT_TRUE(attach(&earlier).ok());
  // The saved compression reaches to turn 20 and this request ends at 15. For the answer above,
  // which ends at 40, the same compression was attached.
  EXPECT_TRUE((*earlier.local_content)["compression"].is_null());
  EXPECT_EQ((*earlier.local_content)["transcript"].size(), 15u);
}

TEST_F(AttachLocalContent, FailuresLeaveTheRequestAsItWas) {
  const json::Value before = json::Value{{"from", "the page"}};
  // Takes the request by value and gives it known content. The last comparison then shows that a
  // failure leaves no partly filled content behind.
  const auto expect_refused = [&](ActionRequest asked_for, std::string_view code) {
    asked_for.local_content = before;
    Status attached = attach(&asked_for);
    ASSERT_FALSE(attached.ok()) << code;
    EXPECT_EQ(attached.error(), code);
    EXPECT_EQ(asked_for.local_content, before);
  };
  // A question whose detection is not saved here.
  ActionRequest answer = listen(ActionKind::kLiveAnswer, 0, 40);
  // The id is new, so no result file exists for it. A question needs its detection, so this is an
  // error and not a null entry.
  answer.audio->question = QuestionReference{codec::Uuid::v4(), 0};
  expect_refused(answer, kQuestionNotAvailable);
  // More than a request carries.
  stored = turns(1, 200);
  // After turn 10 there are 190 turns left, and a compression is refused instead of shortened.
  expect_refused(listen(ActionKind::kContextCompression, 10, 200), kInputTooLarge);
  // A compression whose result does not say how far it reaches.
  const codec::Uuid compressed = codec::Uuid::v4();
  ActionRequest compression = request(ActionKind::kContextCompression, session);
  compression.id = compressed;
  ActionSnapshot done;
  done.id = compressed;
  done.status = ActionStatus::kCompleted;
  // Without through_seq it cannot be decided whether the compression fits the window. The live
  // answer then fails, instead of going out without it.
  done.result = R"({"summary":"s"})";
  ASSERT_TRUE(save_local_result(data, owner, compression, done).ok());
  expect_refused(listen(ActionKind::kLiveAnswer, 0, 40), kInvalidAiResult);
  // The transcript's own error passes unchanged.
  source.window = [](std::filesystem::path, codec::Uuid, codec::Uuid, TurnWindow) -> asio::awaitable<Result<std::vector<TranscriptTurn>>> {
    return failing();
  };
  // A detection does not look for compressions, so the unusable one saved above cannot hide the
  // transcript's error.
  expect_refused(listen(ActionKind::kQuestionDetection, 0, 40), "Transcript unreadable");
}

TEST_F(LocalResults, RemoveResultsDeletesWhatBelongsToTheDeletedSessions) {
  // No results folder: nothing to do.
  EXPECT_TRUE(remove_results(folder.path(), owner, {session}, {id}).ok());

  const codec::Uuid other_session = codec::Uuid::v4();
  const auto save = [&](codec::Uuid action, std::optional<codec::Uuid> of, ActionKind kind, std::string result) {
    ActionRequest made = request(kind, of);
    made.id = action;
    ActionSnapshot snap;
    snap.id = action;
    snap.status = ActionStatus::kCompleted;
    snap.result = std::move(result);
    ASSERT_TRUE(save_local_result(data, owner, made, snap).ok());
  };
  const codec::Uuid mine = codec::Uuid::v4(), compression = codec::Uuid::v4(), kept = codec::Uuid::v4();
  // Saved without a session, so a removal by session cannot reach it; it has to be named by its
  // action id.
  save(id, std::nullopt, ActionKind::kScreen, "screen");
  save(mine, session, ActionKind::kLiveAnswer, "answer");
  // Leaves two files, the action's result and the session's record, and both have to go with the
  // session.
  save(compression, session, ActionKind::kContextCompression, R"({"through_seq":3})");
  save(kept, other_session, ActionKind::kLiveAnswer, "other");
  // This file cannot be read, so it cannot be tied to a session. The scan has to pass over it
  // without failing and leave it in place.
  test_support::write_text(results() / "broken.json", "{");
  const auto exists = [&](codec::Uuid action) { return std::filesystem::exists(results() / (action.to_string() + ".json")); };

  // Only action ids: those files, and no scan of the others.
  EXPECT_TRUE(remove_results(folder.path(), owner, {}, {id}).ok());
  EXPECT_FALSE(exists(id));
  EXPECT_TRUE(exists(mine));

  // With a session given, the results are scanned for files that belong to it. The action ids are
  // not listed, so `mine` and `compression` can only be found by the session stored in them.
  EXPECT_TRUE(remove_results(folder.path(), owner, {session}, {}).ok());
  EXPECT_FALSE(exists(mine));
  EXPECT_FALSE(exists(compression));
  EXPECT_FALSE(std::filesystem::exists(results() / "compressions" / (session.to_string() + ".json")));
  EXPECT_TRUE(exists(kept));
  EXPECT_TRUE(std::filesystem::exists(results() / "broken.json"));
}

}  // namespace
}  // namespace kestro::cloud_actions
