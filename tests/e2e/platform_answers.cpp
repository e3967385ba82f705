#include "tests/e2e/platform_answers.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/codec/base64.h"

namespace kestro::e2e {

using json::Value;
using test_support::Part;
using test_support::RecordedRequest;
using test_support::Reply;

// The member `key` of `object`, null when it has none (or is no object).
const Value& member(const Value& object, std::string_view key) {
  static const Value none;
  if (!object.is_object()) return none;
  auto found = object.find(key);
  return found == object.end() ? none : *found;
}

Reply invalid_request() { return Reply::json(400, R"({"error":{"code":"INVALID_REQUEST"}})"); }

namespace {

// What the capture test's second window asks for, and the answer's link and last words.
constexpr std::string_view kEssayRequest = "long essay";
constexpr std::string_view kEssayLink = "https://example.com/essay-guide";
constexpr std::string_view kEssayEnd = "END OF THE ESSAY";
// The essay's size, and the size of the deltas it is streamed in.
constexpr std::size_t kEssayBytes = 6'200'000;
constexpr std::size_t kEssayDelta = 100;
// The note title the question detection gives kSpokenQuestion.
constexpr std::string_view kSpokenNoteTitle = "Paris";
// The root mean square, in 16-bit sample units, above which a recorded turn carries sound: far
// above a null sink's silence (0), far below speech at the speaker's volume.
constexpr double kSoundLevel = 100.0;

// The source a completed action names.
Value model_source() { return Value{{"provider", "groq"}, {"model", "e2e-model"}}; }

// The ids of the question detections that heard kSpokenQuestion: the questions a live answer may
// answer.
class HeardQuestions {
 public:
  void add(const std::string& detection_id) {
    std::lock_guard lock(mutex_);
    ids_.insert(detection_id);
  }
  bool contains(const std::string& detection_id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(detection_id);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};

HeardQuestions& heard_questions() {
  static auto* heard = new HeardQuestions();
  return *heard;
}

// The completed snapshot of detection `id`, kept by the platform: kSpokenQuestion heard, or no
// question.
Value detection_snapshot(kestro::test_support::FakeAccountPlatform& platform, const std::string& id, bool heard) {
  const Value decision = heard ? Value{{"decision", "answer"},
                                      {"questions", Value::array({Value{{"question", kSpokenQuestion},
                                                                        {"noteTitle", kSpokenNoteTitle}}})}}
                               : Value{{"decision", "none"}, {"questions", Value::array()}};
  const Value completed{{"id", id},
                        {"status", "completed"},
                        {"result", kestro::json::write_compact(decision)},
                        {"source", model_source()},
                        {"error_code", nullptr}};
  if (heard) heard_questions().add(id);
  platform.set_action(id, completed);
  return completed;
}

// An event stream of `result`: "action" running, the result in three "delta" pieces as a model's
// text arrives, then `completed`.
Reply stream_result(const std::string& id, const std::string& result, const Value& completed) {
  std::vector<Part> parts;
  auto event = [&parts](std::string_view name, const Value& data, std::chrono::milliseconds delay) {
    parts.push_back({delay, kestro::test_support::stream_event(name, data)});
  };
  event("action", Value{{"id", id}, {"status", "running"}}, std::chrono::milliseconds{0});
  const std::size_t third = result.size() / 3;
  for (std::size_t at = 0; at < result.size(); at += third) {
    event("delta", Value{{"text", result.substr(at, third)}}, std::chrono::milliseconds{150});
  }
  event("completed", completed, std::chrono::milliseconds{150});
  return Reply::event_stream(std::move(parts));
}

// The essay: a link, a formula no typesetter can take, paragraphs up to kEssayBytes, its end.
std::string essay_answer() {
  std::string nested;
  for (int i = 0; i < 3000; ++i) nested += "\\frac{";
  nested += "x";
  for (int i = 0; i < 3000; ++i) nested += "}{y}";
  std::string text = "See [the guide](" + std::string(kEssayLink) + ").\n\n$$\n" + nested + "\n$$\n\n";
  const std::string paragraph =
      "An essay goes on and on about everything and nothing at all, at great length and in no hurry. ";
  while (text.size() < kEssayBytes) {
    for (int i = 0; i < 10; ++i) text += paragraph;
    text += "\n\n";
  }
  return text + std::string(kEssayEnd);
}

// The essay's action: an event stream of the whole answer in kEssayDelta pieces, sent as they come.
Reply answer_essay(kestro::test_support::FakeAccountPlatform& platform, const std::string& id) {
  const Value model{{"status", "ok"},
                    {"summary", "A long essay."},
                    {"noteTitle", "Long essay"},
                    {"tasks", Value::array({Value{{"id", "t1"},
                                                  {"title", "Essay"},
                                                  {"kind", "writing"},
                                                  {"question", "Write the long essay."},
                                                  {"answer", essay_answer()}}})}};
  const std::string result = kestro::json::write_compact(model);
  const Value completed{
      {"id", id}, {"status", "completed"}, {"result", result}, {"source", model_source()}, {"error_code", nullptr}};
  platform.set_action(id, completed);
  std::vector<Part> parts;
  std::string part = kestro::test_support::stream_event("action", Value{{"id", id}, {"status", "running"}});
  for (std::size_t at = 0; at < result.size(); at += kEssayDelta) {
    part += kestro::test_support::stream_event("delta", Value{{"text", result.substr(at, kEssayDelta)}});
    if (part.size() >= 64 * 1024) parts.push_back({std::chrono::milliseconds{0}, std::exchange(part, std::string())});
  }
  part += kestro::test_support::stream_event("completed", completed);
  parts.push_back({std::chrono::milliseconds{0}, std::move(part)});
  return Reply::event_stream(std::move(parts));
}

// A capture's action: the quiz answered when its text carries the question.
Reply answer_capture(kestro::test_support::FakeAccountPlatform& platform, const Value& body) {
  if (!member(body, "id").is_string() || !member(body, "text").is_string()) return invalid_request();
  const std::string id = member(body, "id").get<std::string>();
  std::string text = member(body, "text").get<std::string>();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text.find(kEssayRequest) != std::string::npos) return answer_essay(platform, id);
  const bool asked = member(body, "text").get<std::string>().find(kQuizQuestion) != std::string::npos;
  const std::string reply = asked ? kQuizAnswer : kNothingToAnswer;
  const Value completed{
      {"id", id}, {"status", "completed"}, {"result", reply}, {"source", model_source()}, {"error_code", nullptr}};
  platform.set_action(id, completed);
  return stream_result(id, reply, completed);
}

// A live answer: streamed only for a question one of the platform's detections heard.
Reply answer_live(kestro::test_support::FakeAccountPlatform& platform, const Value& body) {
  const Value& audio = member(body, "audio");
  if (!member(body, "id").is_string() || !audio.is_object() || !member(audio, "question").is_object() ||
      !member(member(audio, "question"), "action_id").is_string()) {
    return invalid_request();
  }
  if (!heard_questions().contains(member(member(audio, "question"), "action_id").get<std::string>())) return invalid_request();
  const std::string id = member(body, "id").get<std::string>();
  const std::string result = kestro::json::write_compact(Value{{"answer", kSpokenAnswer}});
  const Value completed{
      {"id", id}, {"status", "completed"}, {"result", result}, {"source", model_source()}, {"error_code", nullptr}};
  platform.set_action(id, completed);
  return stream_result(id, result, completed);
}

// POST ai/actions: the action named by the request, answered at once.
Reply answer_action(kestro::test_support::FakeAccountPlatform& platform, const RecordedRequest& request) {
  auto body = kestro::json::parse(request.body);
  if (!body.ok() || !body->is_object() || !member(*body, "id").is_string()) return invalid_request();
  const Value& kind = member(*body, "kind");
  if (kind == "live_answer") return answer_live(platform, *body);
  if (kind == "question_detection") {
    const bool carried = request.body.find(kSpokenQuestion) != std::string::npos;
    return Reply::json(200, kestro::json::write_compact(
                                detection_snapshot(platform, member(*body, "id").get<std::string>(), carried)));
  }
  return answer_capture(platform, *body);
}

// Whether `wav`, a RIFF WAVE file of 16-bit PCM, carries sound.
bool carries_sound(std::string_view wav) {
  if (wav.size() < 44 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return false;
  // The chunks after the RIFF header, up to the samples.
  std::size_t at = 12;
  while (at + 8 <= wav.size() && wav.substr(at, 4) != "data") {
    const auto size = static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 4])) |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 5])) << 8 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 6])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 7])) << 24;
    at += 8 + size;
  }
  if (at + 8 > wav.size()) return false;
  const std::string_view samples = wav.substr(at + 8);
  const std::size_t count = samples.size() / 2;
  if (count == 0) return false;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(samples[2 * i])) |
                                                  static_cast<std::uint16_t>(static_cast<unsigned char>(samples[2 * i + 1])) << 8);
    sum += static_cast<double>(sample) * sample;
  }
  return std::sqrt(sum / static_cast<double>(count)) > kSoundLevel;
}

// POST sessions/<id>/transcribe: a turn with sound is kSpokenQuestion, a silent one nothing. With
// "detection" in the request, an event stream: the transcript, then the detection's action.
Reply transcribe(kestro::test_support::FakeAccountPlatform& platform, const RecordedRequest& request) {
  auto body = kestro::json::parse(request.body);
  if (!body.ok() || !body->is_object() || !member(*body, "audio").is_string()) return invalid_request();
  auto wav = kestro::codec::base64_decode(member(*body, "audio").get<std::string>());
  if (!wav.ok()) return invalid_request();
  const bool heard = carries_sound(*wav);
  const Value transcript{{"text", heard ? kSpokenQuestion : std::string_view()}};
  const Value& detection = member(*body, "detection");
  if (detection.is_null()) return Reply::json(200, kestro::json::write_compact(transcript));
  if (!detection.is_object() || !member(detection, "id").is_string()) return invalid_request();
  const std::string id = member(detection, "id").get<std::string>();
  return Reply::event_stream(
      {Part{std::chrono::milliseconds{0}, kestro::test_support::stream_event("transcript", transcript)},
       Part{std::chrono::milliseconds{0}, kestro::test_support::stream_event("action", Value{{"id", id}}) +
                                              kestro::test_support::stream_event(
                                                  "completed", detection_snapshot(platform, id, heard))}});
}

}  // namespace

void answer_actions_and_transcriptions(test_support::FakeAccountPlatform& platform) {
  platform.on_platform("POST", "ai/actions",
                       [&platform](const auto& request, const auto&) { return answer_action(platform, request); });
  platform.on_platform_pattern("POST", "sessions/*/transcribe",
                               [&platform](const auto& request, const auto&) { return transcribe(platform, request); });
}

}  // namespace kestro::e2e
