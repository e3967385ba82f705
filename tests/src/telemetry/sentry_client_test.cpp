#include "src/telemetry/sentry_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time/rfc3339.h"
#include "src/telemetry/reporter_scope.h"
#include "src/telemetry/reporting.h"
#include "tests/src/telemetry/ingest_server.h"

namespace kestro::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::IngestServer;
using test_support::RecordedRequest;
using test_support::Reply;
using SteadyClock = std::chrono::steady_clock;

Event message_event(std::string message, Level level = Level::error) {
  Event event;
  event.level = level;
  event.message = std::move(message);
  return event;
}

EventScope operation_scope(std::string operation) {
  EventScope scope;
  scope.tags["operation"] = std::move(operation);
  return scope;
}

std::chrono::milliseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

// The threads of this process.
std::size_t threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The hang guard of the waits here: each returns as soon as what it waits for happened (an
// envelope delivered, a request arrived), which a loaded machine may take seconds for.
constexpr std::chrono::seconds kPatience{60};

// Holds every reply until released (a minute at most), counting the requests that arrived.
class Gate {
 public:
  Reply wait(const RecordedRequest&) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [this] { return open_; });
    return Reply::json(200, "{}");
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int arrivals() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  bool wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

class SentryClientTest : public ::testing::Test {
 protected:
  SentryOptions options() {
    SentryOptions options = ingest_.options();
    options.clock = &clock_;
    return options;
  }

  IngestServer ingest_;
  time::ManualClock clock_;
};

TEST(Dsn, NamesTheEnvelopeEndpointAndTheAuthHeader) {
  struct Case {
    const char* dsn;
    const char* envelope_url;
  };
  const Case cases[] = {
      {"https://abc@o1.ingest.example/42", "https://o1.ingest.example/api/42/envelope/"},
      {"https://abc@127.0.0.1:8443/7", "https://127.0.0.1:8443/api/7/envelope/"},
      {"https://abc@host.example/relay/prefix/42", "https://host.example/relay/prefix/api/42/envelope/"},
      // A legacy secret key is ignored.
      {"https://abc:secret@host.example/42", "https://host.example/api/42/envelope/"},
  };
  for (const Case& c : cases) {
    auto dsn = parse_dsn(c.dsn);
    ASSERT_TRUE(dsn.ok()) << c.dsn << ": " << dsn.error();
    EXPECT_EQ(dsn->envelope_url(), c.envelope_url) << c.dsn;
    EXPECT_EQ(dsn->auth_header(), "Sentry sentry_version=7, sentry_key=abc, sentry_client=kestro-native/1.0.0");
  }
}

TEST(Dsn, UnusableDsnsLeaveTheClientDisabled) {
  IngestServer ingest;
  for (const char* text : {"", "not a url", "http://abc@host.example/42", "https://host.example/42",
                           "https://abc@host.example/", "https://abc@host.example/project",
                           "https://abc@host.example"}) {
    auto dsn = parse_dsn(text);
    ASSERT_FALSE(dsn.ok()) << text;
    EXPECT_EQ(dsn.error().rfind("DSN_INVALID: ", 0), 0u);
    if (*text != '\0') {
      EXPECT_EQ(dsn.error().find(text), std::string::npos) << "the error quotes the DSN";
    }

    SentryOptions options = ingest.options();
    options.dsn = text;
    options.auto_session_tracking = true;
    SentryClient client(std::move(options));
    EXPECT_FALSE(client.is_active()) << text;
    client.capture_event(message_event("lost"), EventScope{});
    client.end_session();
    EXPECT_TRUE(client.flush(1s));
  }
  EXPECT_TRUE(ingest.server.requests().empty());
}

TEST_F(SentryClientTest, DeliversScrubbedEventsWithTheScopeInAnEnvelope) {
  SentryOptions opts = options();
  opts.environment = "staging";
  opts.before_send = prepare_event;
  opts.before_breadcrumb = breadcrumb_hook;
  SentryClient client(std::move(opts));
  ASSERT_TRUE(client.is_active());
  apply_scope_tags(client);
  client.set_user(ReportUser{"0f8fad5b-d9cb-469f-a165-70867728950e"});
  client.set_context("runtime", json::Value{{"logicalCpus", 8}, {"version", "9.9.9"}});
  Breadcrumb crumb;
  crumb.category = "navigation";
  crumb.data = json::Value{{"token", "abc"}, {"to", "settings"}};
  client.add_breadcrumb(crumb);

  EventScope scope = operation_scope("sync_op");
  scope.fingerprint = {"{{ default }}", "sync_op"};
  scope.contexts["operation"] = json::Value{{"email", "a@b.example"}, {"attempt", 2}};
  client.capture_event(message_event("upload failed: Bearer abc.def"), scope);
  ASSERT_TRUE(client.flush(kPatience));

  const auto requests = ingest_.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, testing::kEnvelopePath);
  EXPECT_EQ(requests[0].header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_key=" + std::string(testing::kPublicKey) +
                ", sentry_client=kestro-native/1.0.0");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-sentry-envelope");

  const testing::ReceivedEnvelope envelope = testing::read_envelope(requests[0].body);
  ASSERT_EQ(envelope.items.size(), 1u);
  EXPECT_EQ(envelope.items[0].header.at("type"), "event");
  const json::Value& event = envelope.items[0].payload;
  EXPECT_EQ(envelope.header.at("event_id"), event.at("event_id"));
  const std::string event_id = event.at("event_id").get<std::string>();
  EXPECT_EQ(event_id.size(), 32u);
  EXPECT_EQ(event_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(event.at("timestamp"), time::format_rfc3339(clock_.wall()));
  EXPECT_EQ(event.at("platform"), "native");
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_EQ(event.at("release"), "kestro@9.9.9");
  EXPECT_EQ(event.at("environment"), "staging");
  // The client's tags in the order they were set, then the event's own.
  EXPECT_EQ(event.at("tags").dump(),
            R"({"distribution":"direct","app.os":"linux","app.arch":"x86_64","operation":"sync_op"})");
  EXPECT_EQ(event.at("user").dump(), R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  EXPECT_EQ(event.at("fingerprint").dump(), R"(["{{ default }}","sync_op"])");
  // Scrubbed by the hooks: the secret in the message, the sensitive member names.
  EXPECT_EQ(event.at("message"), "upload failed: [Filtered]");
  EXPECT_EQ(event.at("contexts").at("operation").dump(), R"({"email":"[Filtered]","attempt":2})");
  // The client's own context goes with every event.
  EXPECT_EQ(event.at("contexts").at("runtime").dump(), R"({"logicalCpus":8,"version":"9.9.9"})");
  const json::Value& crumbs = event.at("breadcrumbs").at("values");
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].at("category"), "navigation");
  EXPECT_EQ(crumbs[0].at("data").dump(), R"({"token":"[Filtered]","to":"settings"})");
  EXPECT_FALSE(event.contains("server_name"));
}

TEST_F(SentryClientTest, KeepsOnlyTheMostRecentBreadcrumbs) {
  SentryOptions opts = options();
  opts.max_breadcrumbs = 3;
  SentryClient client(std::move(opts));
  for (int i = 0; i < 5; ++i) {
    Breadcrumb crumb;
    crumb.category = "c" + std::to_string(i);
    client.add_breadcrumb(crumb);
  }
  client.capture_event(message_event("m"), EventScope{});
  ASSERT_TRUE(client.flush(kPatience));
  const auto events = ingest_.payloads("event");
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::string> categories;
  for (const json::Value& crumb : events[0].at("breadcrumbs").at("values")) categories.push_back(crumb.at("category"));
  EXPECT_EQ(categories, (std::vector<std::string>{"c2", "c3", "c4"}));
}

TEST_F(SentryClientTest, DroppedOrUnsampledEventsAreNotSent) {
  struct Case {
    const char* name;
    double sample_rate;
    bool hook_drops;
  };
  for (const Case& c : {Case{"sampled out", 0.0, false}, Case{"hook drops", 1.0, true}}) {
    SentryOptions opts = options();
    opts.sample_rate = c.sample_rate;
    if (c.hook_drops) opts.before_send = [](Event) -> std::optional<Event> { return std::nullopt; };
    SentryClient client(std::move(opts));
    client.capture_event(message_event("m"), EventScope{});
    EXPECT_TRUE(client.flush(kPatience));
    EXPECT_TRUE(ingest_.server.requests().empty()) << c.name;
  }
}

TEST_F(SentryClientTest, AttachmentsFollowTheirEventInItsEnvelopeByteForByteAndNeverWithoutIt) {
  // Binary content with line breaks and NUL bytes: the item's length, not a line, delimits it.
  const std::string dump = std::string("MDMP\0\n\x01\xff", 8) + std::string(70'000, 'x') + "\n";
  EventScope scope = operation_scope("crash");
  Attachment attachment;
  attachment.filename = "1f2e.dmp";
  attachment.attachment_type = "event.minidump";
  attachment.bytes = dump;
  scope.attachments = {attachment};
  {
    SentryClient client(options());
    client.capture_event(message_event("m", Level::fatal), scope);
    ASSERT_TRUE(client.flush(kPatience));
  }
  auto envelopes = ingest_.envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  ASSERT_EQ(envelopes[0].items.size(), 2u);
  EXPECT_EQ(envelopes[0].items[0].header.at("type"), "event");
  EXPECT_EQ(envelopes[0].items[0].payload.at("level"), "fatal");
  EXPECT_EQ(envelopes[0].items[1].header.dump(),
            R"({"type":"attachment","length":70009,"filename":"1f2e.dmp","attachment_type":"event.minidump",)"
            R"("content_type":"application/octet-stream"})");
  EXPECT_TRUE(envelopes[0].items[1].bytes == dump);

  // An event the hook drops takes its attachments with it.
  SentryOptions dropping = options();
  dropping.before_send = [](Event) -> std::optional<Event> { return std::nullopt; };
  SentryClient client(std::move(dropping));
  client.capture_event(message_event("m", Level::fatal), scope);
  EXPECT_TRUE(client.flush(kPatience));
  EXPECT_EQ(ingest_.envelopes().size(), 1u);
}

TEST_F(SentryClientTest, ASessionRunsFromStartToEndAndCountsErrors) {
  SentryOptions opts = options();
  opts.auto_session_tracking = true;
  opts.before_send = [](Event event) -> std::optional<Event> {
    // The error that is not sent still counts for the session.
    if (event.message == "dropped") return std::nullopt;
    return event;
  };
  SentryClient client(std::move(opts));
  client.set_user(ReportUser{"0f8fad5b-d9cb-469f-a165-70867728950e"});
  client.capture_event(message_event("note", Level::info), EventScope{});
  client.capture_event(message_event("broke"), EventScope{});
  client.capture_event(message_event("dropped"), EventScope{});
  clock_.advance(5s);
  client.end_session();
  client.end_session();  // nothing left to end
  ASSERT_TRUE(client.flush(kPatience));

  const auto envelopes = ingest_.envelopes();
  ASSERT_EQ(envelopes.size(), 5u);
  // Start; the notice alone; the error with the session's update; the dropped error's update; end.
  EXPECT_EQ(envelopes[1].items.size(), 1u);
  ASSERT_EQ(envelopes[2].items.size(), 2u);
  EXPECT_EQ(envelopes[2].items[0].header.at("type"), "event");
  EXPECT_EQ(envelopes[2].items[1].header.at("type"), "session");
  ASSERT_EQ(envelopes[3].items.size(), 1u);
  EXPECT_EQ(envelopes[3].items[0].header.at("type"), "session");

  const auto sessions = ingest_.payloads("session");
  ASSERT_EQ(sessions.size(), 4u);
  const json::Value& first = sessions[0];
  EXPECT_EQ(first.at("init"), true);
  EXPECT_EQ(first.at("status"), "ok");
  EXPECT_EQ(first.at("errors"), 0);
  EXPECT_EQ(first.at("attrs").dump(), R"({"release":"kestro@9.9.9","environment":"production"})");
  EXPECT_FALSE(first.contains("did"));
  for (const json::Value& update : sessions) {
    EXPECT_EQ(update.at("sid"), first.at("sid"));
    EXPECT_EQ(update.at("started"), first.at("started"));
  }
  EXPECT_EQ(sessions[1].at("init"), false);
  EXPECT_EQ(sessions[1].at("errors"), 1);
  EXPECT_EQ(sessions[1].at("did"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(sessions[2].at("errors"), 2);
  EXPECT_EQ(sessions[3].at("status"), "exited");
  EXPECT_EQ(sessions[3].at("errors"), 2);
  EXPECT_EQ(sessions[3].at("duration"), 5.0);
}

TEST_F(SentryClientTest, WithoutSessionTrackingNoSessionIsEverSent) {
  {
    SentryClient client(options());
    client.capture_event(message_event("broke"), EventScope{});
    client.end_session();
  }  // the destructor delivers what is queued
  const auto envelopes = ingest_.envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_TRUE(envelopes[0].of_type("session").empty());
}

TEST_F(SentryClientTest, AClientThatSendsNothingStartsNoThreadAndEndsAtOnce) {
  const std::size_t threads_before = threads();
  SentryOptions opts = options();
  opts.shutdown_timeout = 600s;  // what its end would wait for, had it anything to send
  const auto start = SteadyClock::now();
  {
    SentryClient client(std::move(opts));
    client.add_breadcrumb(Breadcrumb{});
    EXPECT_TRUE(client.flush(1s));
    EXPECT_LE(threads(), threads_before);  // none started (one that ended may still be counted before)
  }
  // Ended without waiting for its shutdown time-out.
  EXPECT_LT(since(start), kPatience);
  EXPECT_TRUE(ingest_.server.requests().empty());
}

TEST_F(SentryClientTest, FlushAndShutdownAreBoundedWhenTheServiceStalls) {
  Reply stalled = Reply::json(200, "{}");
  stalled.head_delay = 600s;  // cut short when the server stops
  ingest_.server.on("POST", std::string(testing::kEnvelopePath), stalled);
  SentryOptions opts = options();
  opts.shutdown_timeout = 100ms;
  auto client = std::make_unique<SentryClient>(std::move(opts));
  client->capture_event(message_event("m"), EventScope{});

  // Each ends by its own bound, long before the stall would have.
  auto start = SteadyClock::now();
  EXPECT_FALSE(client->flush(50ms));
  EXPECT_GE(since(start), 50ms);
  EXPECT_LT(since(start), kPatience);

  start = SteadyClock::now();
  client.reset();  // waits 100 ms, then cancels the request in flight
  EXPECT_GE(since(start), 100ms);
  EXPECT_LT(since(start), kPatience);
}

TEST_F(SentryClientTest, AFullQueueDropsTheNewestWithoutBlocking) {
  auto gate = std::make_shared<Gate>();
  ingest_.server.on("POST", std::string(testing::kEnvelopePath),
                    [gate](const RecordedRequest& request) { return gate->wait(request); });
  SentryOptions opts = options();
  opts.queue_capacity = 2;
  SentryClient client(std::move(opts));

  client.capture_event(message_event("0"), EventScope{});
  ASSERT_TRUE(gate->wait_for_arrivals(1));  // "0" is in flight, held by the server
  for (int i = 1; i <= 10; ++i) client.capture_event(message_event(std::to_string(i)), EventScope{});
  // Dropped while "0" is still held: a capture that waited for room would have waited for the gate.
  EXPECT_EQ(client.dropped_envelopes(), 8u);
  EXPECT_EQ(gate->arrivals(), 1);

  gate->open();
  ASSERT_TRUE(client.flush(kPatience));
  std::vector<std::string> messages;
  for (const json::Value& event : ingest_.payloads("event")) messages.push_back(event.at("message"));
  EXPECT_EQ(messages, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(SentryClientTest, PausesWhatTheServiceRateLimits) {
  struct Case {
    const char* name;
    Reply reply;
    bool events_paused;
    bool sessions_paused;
  };
  Reply too_many = Reply::json(429, "{}");
  too_many.headers.emplace_back("Retry-After", "60");
  Reply sessions_only = Reply::json(200, "{}");
  sessions_only.headers.emplace_back("X-Sentry-Rate-Limits", "60:session:organization");
  Reply everything = Reply::json(429, "{}");
  everything.headers.emplace_back("X-Sentry-Rate-Limits", "60::organization");
  const Case cases[] = {
      {"429 with Retry-After", too_many, true, true},
      {"limits on sessions", sessions_only, false, true},
      {"limits on all categories", everything, true, true},
  };
  for (const Case& c : cases) {
    IngestServer ingest;
    ingest.server.on("POST", std::string(testing::kEnvelopePath), c.reply);
    SentryOptions opts = ingest.options();
    opts.clock = &clock_;
    opts.auto_session_tracking = true;
    SentryClient client(std::move(opts));
    ASSERT_TRUE(client.flush(kPatience));  // the session's start brought the reply
    ingest.server.on("POST", std::string(testing::kEnvelopePath), Reply::json(200, "{}"));

    client.capture_event(message_event("during"), EventScope{});
    ASSERT_TRUE(client.flush(kPatience));
    EXPECT_EQ(ingest.payloads("event").size(), c.events_paused ? 0u : 1u) << c.name;
    EXPECT_EQ(ingest.payloads("session").size(), c.sessions_paused ? 1u : 2u) << c.name;

    clock_.advance(61s);
    client.capture_event(message_event("after"), EventScope{});
    ASSERT_TRUE(client.flush(kPatience));
    const auto events = ingest.payloads("event");
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().at("message"), "after") << c.name;
    EXPECT_EQ(ingest.payloads("session").back().at("errors"), 2) << c.name;
  }
}

TEST(RateLimits, ReadsQuotasAndRetryAfter) {
  const auto limits = parse_rate_limits("60:error;session:organization, 2700::key:reason, junk:error, 5.5:default");
  ASSERT_EQ(limits.size(), 3u);
  EXPECT_EQ(limits[0].categories, (std::vector<std::string>{"error", "session"}));
  EXPECT_EQ(limits[0].retry_after, 60s);
  EXPECT_TRUE(limits[1].categories.empty());
  EXPECT_EQ(limits[1].retry_after, 2700s);
  EXPECT_EQ(limits[2].retry_after, 6s);

  EXPECT_EQ(retry_after_seconds("120"), 120s);
  EXPECT_EQ(retry_after_seconds(std::nullopt), 60s);
  EXPECT_EQ(retry_after_seconds("Wed, 21 Oct 2015 07:28:00 GMT"), 60s);
}

// The program's own image is listed with its build id, and the id's two forms agree.
TEST(LoadedImages, ListTheProgramWithItsBuildId) {
  const json::Value images = elf_debug_images();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto here = reinterpret_cast<std::uintptr_t>(&elf_debug_images);
  bool found = false;
  for (const json::Value& image : images) {
    EXPECT_EQ(image.at("type"), "elf");
    const std::string code_id = image.at("code_id");
    const std::string debug_id = image.at("debug_id");
    ASSERT_GE(code_id.size(), 32u);
    ASSERT_EQ(debug_id.size(), 36u);
    // The first three fields are byte-swapped (a little-endian GUID), the rest is as it is.
    EXPECT_EQ(debug_id.substr(0, 8), code_id.substr(6, 2) + code_id.substr(4, 2) + code_id.substr(2, 2) + code_id.substr(0, 2));
    EXPECT_EQ(debug_id.substr(9, 4), code_id.substr(10, 2) + code_id.substr(8, 2));
    EXPECT_EQ(debug_id.substr(14, 4), code_id.substr(14, 2) + code_id.substr(12, 2));
    EXPECT_EQ(debug_id.substr(19, 4) + debug_id.substr(24, 12), code_id.substr(16, 16));
    if (image.at("code_file") != self) continue;
    found = true;
    const std::string address = image.at("image_addr");
    ASSERT_EQ(address.rfind("0x", 0), 0u);
    const auto start = static_cast<std::uintptr_t>(std::stoull(address.substr(2), nullptr, 16));
    const auto size = image.at("image_size").get<std::uint64_t>();
    EXPECT_LE(start, here);
    EXPECT_LT(here, start + size);
  }
  EXPECT_TRUE(found) << images.dump();
}

}  // namespace
}  // namespace kestro::telemetry
