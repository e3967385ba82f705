// The application as the workspace's end-to-end test drives it: the real program with WebDriver
// automation allowed, signed in to a fake account platform that runs inside it. The platform is
// started only by the application itself (not by the worker and crash-reporter roles this
// executable also plays), when setup builds the account store: the store then keeps its
// credentials in memory, where a signed-in user's refresh token already is, trusts the test
// authority and talks to the fake's address.
//
// With KESTRO_E2E_SIGNED_OUT=1 in the environment nobody is signed in, and the code e-mailed to
// the user is always kSignInCode, so that the test can sign in as a person would.
//
// Cloud actions: a capture's request whose text carries the quiz question the capture test shows on
// the screen (kQuizQuestion) is answered as the model would, streamed in a few pieces; any other
// request gets an answer with nothing to answer in it.
//
// The program's browser is this process: a provider's sign-in page of the fake platform is
// followed as if the user agreed there, so sign-in by provider signs in as kProviderUserEmail.
// Every other page still goes to the desktop's default handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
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
#include "tests/src/account/fake_platform_config.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/support/fake_account_platform.h"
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
constexpr const char* kNothingToAnswer =
    R"({"status":"text_only","summary":"No question.","noteTitle":"Screen","tasks":[]})";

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

// POST ai/actions: the action named by the request, answered at once as an event stream.
kestro::test_support::Reply answer_action(kestro::test_support::FakeAccountPlatform& platform,
                                          const kestro::test_support::RecordedRequest& request) {
  using kestro::json::Value;
  auto body = kestro::json::parse(request.body);
  if (!body.ok() || !body->is_object() || !(*body)["id"].is_string() || !(*body)["text"].is_string()) {
    return kestro::test_support::Reply::json(400, R"({"error":{"code":"INVALID_REQUEST"}})");
  }
  const std::string id = (*body)["id"].get<std::string>();
  const bool asked = (*body)["text"].get<std::string>().find(kQuizQuestion) != std::string::npos;
  const std::string reply = asked ? kQuizAnswer : kNothingToAnswer;
  const Value completed{{"id", id},
                        {"status", "completed"},
                        {"result", reply},
                        {"source", {{"provider", "groq"}, {"model", "e2e-model"}}},
                        {"error_code", nullptr}};
  platform.set_action(id, completed);
  std::vector<kestro::test_support::Part> parts;
  auto event = [&parts](std::string_view name, const Value& data, std::chrono::milliseconds delay) {
    parts.push_back({delay, "event: " + std::string(name) + "\ndata: " + kestro::json::write_compact(data) + "\n\n"});
  };
  event("action", Value{{"id", id}, {"status", "running"}}, std::chrono::milliseconds{0});
  // The reply streamed in three pieces, as a model's text arrives.
  const std::size_t third = reply.size() / 3;
  for (std::size_t at = 0; at < reply.size(); at += third) {
    event("delta", Value{{"text", reply.substr(at, third)}}, std::chrono::milliseconds{150});
  }
  event("completed", completed, std::chrono::milliseconds{150});
  return kestro::test_support::Reply::event_stream(std::move(parts));
}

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

}  // namespace

int main(int argc, char** argv) {
  kestro::app::allow_automation();
  kestro::app::adjust_platform_store(sign_in_to_fake_platform);
  kestro::app::replace_account_browser(open_in_browser);
  return kestro::app::run(std::vector<std::string>(argv, argv + argc));
}
