// The application as the workspace's end-to-end test drives it: the real program with WebDriver
// automation allowed, signed in to a fake account platform that runs inside it. The platform is
// started only by the application itself (not by the worker and crash-reporter roles this
// executable also plays), when setup builds the account store: the store then keeps its
// credentials in memory, where a signed-in user's refresh token already is, trusts the test
// authority and talks to the fake's address.
//
// With KESTRO_E2E_SIGNED_OUT=1 in the environment nobody is signed in, and the code e-mailed to
// the user is always kSignInCode, so that the test can sign in as a person would. With
// KESTRO_WITHOUT_AUTOMATION=1 the program allows no automation and so runs as a user's does (the
// start-up bench, which starts it without WebDriver): on a machine without a GPU, automation
// changes how the engine paints (framework/web_renderer.h).
//
// Cloud actions: a capture's request whose text carries the quiz question the capture test shows on
// the screen (kQuizQuestion) is answered as the model would, streamed in a few pieces; one whose
// text asks for the essay (kEssayRequest) gets the hostile answer of kEssay..., a link, a formula
// nested 3,000 deep and over 6 MB of text, streamed as a flood of small deltas; any other request
// gets an answer with nothing to answer in it.
//
// Listen: the transcription of any Listen session hears kSpokenQuestion in a turn whose recording
// carries sound (the listen test plays the question into the system audio), and nothing in a
// silent one. When the turn asks for the question detection, the reply goes on with the detection:
// the question heard, or none. A live answer is streamed only for a question such a detection
// heard; a detection of its own (not within a transcription) hears the question only when its
// request carries it.
//
// The program's browser is this process: a provider's sign-in page of the fake platform is
// followed as if the user agreed there, so sign-in by provider signs in as kProviderUserEmail.
// Every other page still goes to the desktop's default handler.
//
// The platform also keeps the account's debug AI preferences and AI routing document in memory
// and serves the built-in prompts of the context modes. Built with KESTRO_E2E_DEBUG_CONFIGURATION=1
// (kestro_workspace_automation_debug), the program runs in the debug configuration, and its
// own-key engine talks to a fake AI vendor on 127.0.0.1 in place of every vendor's host: Groq's
// model list, and its chat completions, which stream the quiz answer as chat-completion chunks
// when the request carries the quiz question (and an answer with nothing to answer otherwise).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/codec/base64.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "base/url/url.h"
#include "framework/addons/opener.h"
#include "src/account/credentials.h"
#include "src/account/platform_store.h"
#include "src/shell/application.h"
#include "src/shell/run.h"
#include "src/shell/setup.h"
#include "tests/src/account/fake_platform_config.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/fake_vendor_streams.h"
#include "tests/support/test_pki.h"

namespace {

namespace url = kestro::url;
using kestro::Status;
using kestro::platform::PlatformStoreOptions;

// The signed-in user's address, which the test reads back from the page.
constexpr const char* kUserEmail = "ada@example.com";
constexpr const char* kSignInCode = "246810";
// Who signs in through a provider's page.
constexpr const char* kProviderUserEmail = "grace@example.com";
constexpr const char* kProviders[] = {"apple", "azure", "google"};
// The browser's bound on the loopback server's answer.
constexpr auto kBrowserAnswerBound = std::chrono::seconds(30);
// What the capture test puts on the screen, and the model's answer to it.
constexpr std::string_view kQuizQuestion = "capital of France";
constexpr const char* kQuizAnswer =
    R"({"status":"ok","summary":"One quiz question.","noteTitle":"Geography quiz","tasks":[{"id":"t1",)"
    R"("title":"Capital of France","kind":"quiz","question":"What is the capital of France?",)"
    R"("answer":"Paris is the capital of France.","quiz":{"options":[{"id":"A","text":"Berlin"},)"
    R"({"id":"B","text":"Paris"},{"id":"C","text":"Rome"}],"selectedOptionIds":["B"]}}]})";
// What the capture test's second window asks for, and the answer's link and last words.
constexpr std::string_view kEssayRequest = "long essay";
constexpr std::string_view kEssayLink = "https://example.com/essay-guide";
constexpr std::string_view kEssayEnd = "END OF THE ESSAY";
// The essay's size, and the size of the deltas it is streamed in.
constexpr std::size_t kEssayBytes = 6'200'000;
constexpr std::size_t kEssayDelta = 100;
constexpr const char* kNothingToAnswer =
    R"({"status":"text_only","summary":"No question.","noteTitle":"Screen","tasks":[]})";
// What the listen test plays into the system audio, the note title the detection gives it, and the
// model's answer to it.
constexpr std::string_view kSpokenQuestion = "Where is Paris?";
constexpr std::string_view kSpokenNoteTitle = "Paris";
constexpr std::string_view kSpokenAnswer = "Paris is in the north of France.";
// The root mean square, in 16-bit sample units, above which a recorded turn carries sound: far
// above a null sink's silence (0), far below speech at the speaker's volume.
constexpr double kSoundLevel = 100.0;

using kestro::json::Value;
using kestro::test_support::Part;
using kestro::test_support::RecordedRequest;
using kestro::test_support::Reply;

// What the browser does once the provider sent it back: one GET of `back` (an http://127.0.0.1
// address), the answer read to its end and dropped.
void browser_get(const url::Url& back) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(*back.port());
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
    const std::string request = "GET " + back.path() + (back.has_query() ? "?" + back.query() : "") +
                                " HTTP/1.1\r\nHost: " + back.host() + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      const auto deadline = std::chrono::steady_clock::now() + kBrowserAnswerBound;
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
    }
  }
  ::close(fd);
}

// The program's browser (any thread). A provider's page whose way back is the loopback callback
// is followed off the calling thread, as the user's browser would once the user agreed.
Status open_in_browser(std::string_view address) {
  if (auto back = kestro::test_support::FakeAccountPlatform::provider_return(std::string(address))) {
    auto parsed = url::parse(*back);
    if (parsed.ok() && parsed->scheme() == "http" && parsed->hostname() == "127.0.0.1" && parsed->port()) {
      // Ends on its own within kBrowserAnswerBound, like a browser tab left open.
      std::thread(browser_get, *parsed).detach();
      return {};
    }
  }
  static const auto system = kestro::framework::opener::make_system_opener();
  return system->open_url(address);
}

// The member `key` of `object`, null when it has none (or is no object).
const Value& member(const Value& object, std::string_view key) {
  static const Value none;
  if (!object.is_object()) return none;
  auto found = object.find(key);
  return found == object.end() ? none : *found;
}

Reply invalid_request() { return Reply::json(400, R"({"error":{"code":"INVALID_REQUEST"}})"); }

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

// The platform's built-in prompts of the context modes (own-key answers ask for them).
Value mode_prompts() {
  return Value{{"interview", "Answer as the candidate would, briefly."},
               {"codingInterview", "Solve the coding task and explain the solution."},
               {"quizTest", "Pick the right option and say why."},
               {"call", "Help the user answer on the call."}};
}

// The account's documents the platform keeps: the debug AI preferences (null until the program
// sends its own) and the AI routing document, whose revision each save raises.
class AccountDocuments {
 public:
  Reply preferences() {
    std::lock_guard lock(mutex_);
    return Reply::json(200, kestro::json::write_compact(preferences_));
  }
  Reply save_preferences(const RecordedRequest& request) {
    auto body = kestro::json::parse(request.body);
    if (!body.ok() || !body->is_object()) return invalid_request();
    std::lock_guard lock(mutex_);
    preferences_ = std::move(body).value();
    return Reply::json(200, "{}");
  }
  Reply routing() {
    std::lock_guard lock(mutex_);
    return Reply::json(200, kestro::json::write_compact(routing_document()));
  }
  Reply save_routing(const RecordedRequest& request) {
    auto body = kestro::json::parse(request.body);
    if (!body.ok() || !member(*body, "group").is_string() || !member(*body, "profile_id").is_string()) {
      return invalid_request();
    }
    std::lock_guard lock(mutex_);
    chosen_ = member(*body, "profile_id").get<std::string>();
    ++revision_;
    return Reply::json(200, kestro::json::write_compact(routing_document()));
  }

 private:
  Value routing_document() const {
    auto profile = [](std::string_view id, std::string_view model, bool reasoning) {
      return Value{{"id", id},          {"provider", "groq"},         {"model", model},
                   {"endpoint", "chat"}, {"routing", nullptr},         {"reasoning", reasoning},
                   {"max_input_bytes", 65536}, {"max_output_tokens", 4096}, {"timeout_seconds", 60}};
    };
    return Value{{"editable", true},
                 {"revision", revision_},
                 {"catalog", Value::array({profile("fast", "e2e-model", false), profile("deep", "e2e-model", true)})},
                 {"groups", Value::array({Value{{"id", "images"},
                                                {"kinds", Value::array({"screen"})},
                                                {"routes", Value::array({Value{{"attempt", 1},
                                                                               {"profile_id", chosen_},
                                                                               {"provider", "groq"}}})}}})},
                 {"workflow_last", nullptr}};
  }

  std::mutex mutex_;
  Value preferences_;  // null: the platform holds none
  std::string chosen_ = "fast";
  std::uint64_t revision_ = 1;
};

bool signed_out() {
  const char* value = std::getenv("KESTRO_E2E_SIGNED_OUT");
  return value != nullptr && std::string(value) == "1";
}

void sign_in_to_fake_platform(PlatformStoreOptions& options) {
  // Lives until the process ends, like the store that talks to it.
  static auto* platform = new kestro::test_support::FakeAccountPlatform();
  auto secrets = std::make_shared<kestro::platform::testing::MemorySecrets>();
  auto load_config = kestro::platform::testing::fake_platform_config(platform->origin(), platform->publishable_key());
  const auto user = platform->add_user(kUserEmail);
  const auto provider_user = platform->add_user(kProviderUserEmail);
  for (const char* provider : kProviders) platform->set_provider_user(provider, provider_user);
  platform->on_platform("POST", "ai/actions", [](const auto& request, const auto&) { return answer_action(*platform, request); });
  platform->on_platform_pattern("POST", "sessions/*/transcribe",
                                [](const auto& request, const auto&) { return transcribe(*platform, request); });
  static auto* documents = new AccountDocuments();
  platform->on_platform("GET", "ai/prompts/modes",
                        [](const auto&, const auto&) { return Reply::json(200, kestro::json::write_compact(mode_prompts())); });
  platform->on_platform("GET", "me/debug-ai-preferences", [](const auto&, const auto&) { return documents->preferences(); });
  platform->on_platform("POST", "me/debug-ai-preferences",
                        [](const auto& request, const auto&) { return documents->save_preferences(request); });
  platform->on_platform("GET", "ai/routing", [](const auto&, const auto&) { return documents->routing(); });
  platform->on_platform("POST", "ai/routing",
                        [](const auto& request, const auto&) { return documents->save_routing(request); });
  if (signed_out()) {
    platform->set_sent_otp_code(kSignInCode);
  } else if (auto config = load_config(); config.ok()) {
    auto credentials = config->credentials(secrets);
    (void)credentials.write_verified(kestro::platform::kRefreshTokenRecord, platform->issue_refresh_token(user));
    (void)credentials.write_verified(kestro::platform::kLocalHistoryOwnerRecord, user.id);
  }
  options.secrets = std::move(secrets);
  options.http.trusted_ca_pem = kestro::test_support::test_pki().ca_pem;
  options.load_config = std::move(load_config);
}

#if KESTRO_E2E_DEBUG_CONFIGURATION
// A chat-completion chunk carrying `content` (and, on the last one, the finish reason).
std::string chat_chunk(std::string_view content, bool last) {
  const Value chunk{{"id", "chatcmpl-e2e"},
                    {"object", "chat.completion.chunk"},
                    {"model", "qwen/qwen3.6-27b"},
                    {"choices", Value::array({Value{{"index", 0},
                                                    {"delta", Value{{"content", content}}},
                                                    {"finish_reason", last ? Value("stop") : Value()}}})}};
  return kestro::test_support::sse_event(kestro::json::write_compact(chunk));
}

// The vendor's streamed chat completion: the answer in three pieces as a model's text arrives, the
// usage chunk, then [DONE]. The quiz answered when the request carries the question.
Reply vendor_completion(const RecordedRequest& request) {
  const std::string answer = request.body.find(kQuizQuestion) != std::string::npos ? kQuizAnswer : kNothingToAnswer;
  std::vector<Part> parts;
  const std::size_t third = answer.size() / 3 + 1;
  for (std::size_t at = 0; at < answer.size(); at += third) {
    const bool last = at + third >= answer.size();
    parts.push_back({std::chrono::milliseconds{150}, chat_chunk(answer.substr(at, third), last)});
  }
  parts.push_back({std::chrono::milliseconds{0},
                   kestro::test_support::sse_event(
                       R"({"id":"chatcmpl-e2e","object":"chat.completion.chunk","model":"qwen/qwen3.6-27b",)"
                       R"("choices":[],"usage":{"prompt_tokens":900,"completion_tokens":120,"total_tokens":1020}})")});
  parts.push_back({std::chrono::milliseconds{0}, kestro::test_support::sse_event("[DONE]")});
  return Reply::event_stream(std::move(parts));
}

// The fake vendor in place of every vendor's host; the program's own-key clients trust its
// authority.
void use_fake_vendor(kestro::app::OwnKeyVendors& vendors) {
  // Lives until the process ends, like the clients that talk to it.
  static auto* vendor = new kestro::test_support::LoopbackServer();
  vendor->on("GET", "/openai/v1/models",
             Reply::json(200, R"({"object":"list","data":[{"id":"openai/gpt-oss-20b"},{"id":"qwen/qwen3.6-27b"}]})"));
  vendor->on("POST", "/openai/v1/chat/completions", vendor_completion);
  const std::string origin = vendor->origin();
  vendors.hosts = kestro::ai::VendorHosts{origin, origin, origin, origin};
  vendors.trusted_ca_pem = kestro::test_support::test_pki().ca_pem;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  kestro::app::TestBuildHooks hooks;
  hooks.automation = std::getenv("KESTRO_WITHOUT_AUTOMATION") == nullptr;
  hooks.adjust_platform_store = sign_in_to_fake_platform;
  hooks.open_account_browser = open_in_browser;
#if KESTRO_E2E_DEBUG_CONFIGURATION
  hooks.adjust_own_key_vendors = use_fake_vendor;
  return kestro::app::run(std::vector<std::string>(argv, argv + argc), kestro::appconfig::BuildConfiguration::debug(),
                          std::move(hooks));
#else
  return kestro::app::run(std::vector<std::string>(argv, argv + argc), kestro::appconfig::build_configuration(),
                          std::move(hooks));
#endif
}
