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
// The platform's cloud actions and Listen's transcriptions answer as platform_answers.h says.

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

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "base/url/url.h"
#include "framework/addons/opener.h"
#include "src/account/credentials.h"
#include "src/account/platform_store.h"
#include "src/shell/application.h"
#include "src/shell/run.h"
#include "src/shell/setup.h"
#include "tests/e2e/platform_answers.h"
#include "tests/src/account/fake_platform_config.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/fake_vendor_streams.h"
#include "tests/support/test_pki.h"

namespace {

namespace url = kestro::url;
using kestro::Status;
using kestro::platform::PlatformStoreOptions;
using kestro::e2e::invalid_request;
using kestro::e2e::kNothingToAnswer;
using kestro::e2e::kQuizAnswer;
using kestro::e2e::kQuizQuestion;
using kestro::e2e::member;

// The signed-in user's address, which the test reads back from the page.
constexpr const char* kUserEmail = "ada@example.com";
constexpr const char* kSignInCode = "246810";
// Who signs in through a provider's page.
constexpr const char* kProviderUserEmail = "grace@example.com";
constexpr const char* kProviders[] = {"apple", "azure", "google"};
// The browser's bound on the loopback server's answer.
constexpr auto kBrowserAnswerBound = std::chrono::seconds(30);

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
  kestro::e2e::answer_actions_and_transcriptions(*platform);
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
