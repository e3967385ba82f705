// The fake account platform's answers as the end-to-end tests' programs meet them: cloud actions
// (a capture's answer, Listen's question detections and live answers) and Listen's transcriptions.
//
// Cloud actions: a capture's request whose text carries the quiz question the capture test shows on
// the screen (kQuizQuestion) is answered as the model would, streamed in a few pieces; one whose
// text asks for the essay gets a hostile answer, a link, a formula nested 3,000 deep and over 6 MB
// of text, streamed as a flood of small deltas; any other request gets an answer with nothing to
// answer in it (kNothingToAnswer).
//
// Listen: the transcription of any Listen session hears kSpokenQuestion in a turn whose recording
// carries sound (the listen tests play the question into the system audio), and nothing in a
// silent one. When the turn asks for the question detection, the reply goes on with the detection:
// the question heard, or none. A live answer (kSpokenAnswer) is streamed only for a question such a
// detection heard; a detection of its own (not within a transcription) hears the question only
// when its request carries it.
#pragma once

#include <string_view>

#include "base/json/json.h"
#include "tests/support/fake_account_platform.h"

namespace kestro::e2e {

// What the capture test puts on the screen, and the model's answer to it.
constexpr std::string_view kQuizQuestion = "capital of France";
constexpr const char* kQuizAnswer =
    R"({"status":"ok","summary":"One quiz question.","noteTitle":"Geography quiz","tasks":[{"id":"t1",)"
    R"("title":"Capital of France","kind":"quiz","question":"What is the capital of France?",)"
    R"("answer":"Paris is the capital of France.","quiz":{"options":[{"id":"A","text":"Berlin"},)"
    R"({"id":"B","text":"Paris"},{"id":"C","text":"Rome"}],"selectedOptionIds":["B"]}}]})";
constexpr const char* kNothingToAnswer =
    R"({"status":"text_only","summary":"No question.","noteTitle":"Screen","tasks":[]})";
// What the listen tests play into the system audio, and the model's answer to it.
constexpr std::string_view kSpokenQuestion = "Where is Paris?";
constexpr std::string_view kSpokenAnswer = "Paris is in the north of France.";

// The member `key` of `object`, null when it has none (or is no object).
const json::Value& member(const json::Value& object, std::string_view key);

// The platform's refusal of a request it cannot read.
test_support::Reply invalid_request();

// Answers "POST ai/actions" and "POST sessions/*/transcribe" on `platform` from now on, for as
// long as it lives.
void answer_actions_and_transcriptions(test_support::FakeAccountPlatform& platform);

}  // namespace kestro::e2e
