// Reads arbitrary requests of the IPC scheme as command calls, decodes their arguments with the
// parameter specs the commands use, and answers them through a real main queue.
//
// Input: the URL on the first line, then "Name: value" header lines up to an empty line, then
// the body (POST always).
//
// Checked: a call is read only from a well-formed request (POST to ipc://localhost/<command>,
// a body within its cap, JSON arguments that are an object); a JSON body reads to the same value
// the strict reader gives and survives the reply writer; a raw body keeps every byte; each spec
// accepts exactly what its reader accepts, and what it decodes writes back to the argument it
// came from; decoding several parameters fails with the first failing one's error; channel
// messages reach the page with consecutive indexes, then each channel's end marker, then exactly
// one reply (also for a call dropped unanswered), and nothing is sent after it.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/uuid.h"
#include "base/json/json.h"
#include "framework/ipc/arguments.h"
#include "framework/ipc/ipc.h"
#include "framework/ipc/main_queue.h"
#include "framework/ipc/origin.h"

namespace {

namespace json = kestro::json;
namespace fw = kestro::framework;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ipc_call_fuzz: %s\n", what);
    std::abort();
  }
}

fw::HttpRequest request_from(std::string_view input) {
  fw::HttpRequest request;
  request.method = "POST";
  auto next_line = [&input] {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return line;
  };
  request.url = std::string(next_line());
  while (!input.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  request.body = std::string(input);
  return request;
}

// What the page receives: scripts and responses, in the order the main queue runs them.
struct Page {
  std::vector<std::string> scripts;
  std::vector<fw::HttpResponse> responses;
  std::size_t scripts_before_first_response = 0;
};

std::shared_ptr<fw::MainQueue>& queue() {
  static auto main = fw::MainQueue::create();
  return main;
}

void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

json::Value delivered(const std::string& script) {
  constexpr std::string_view kPrefix = "window.__KESTRO__&&window.__KESTRO__.deliver(";
  constexpr std::string_view kSuffix = ");";
  std::string_view text = script;
  check(text.starts_with(kPrefix) && text.ends_with(kSuffix), "a script that is no delivery");
  text.remove_prefix(kPrefix.size());
  text.remove_suffix(kSuffix.size());
  auto message = json::parse(text);
  check(message.ok(), "a delivered message that does not read back");
  return *message;
}

// A spec decodes exactly what its reader reads, under the argument error's wording.
template <class Spec, class Read>
auto decode_alone(const fw::Invocation& call, const Spec& spec, std::string_view key, Read read) {
  auto decoded = fw::decode_arguments(call, spec);
  if (call.has_raw_body()) {
    check(!decoded.ok() && decoded.error() == fw::argument_error(call.command(), key, fw::kBytesPayload),
          "a spec read a value from a raw body");
  } else {
    auto expected = read();
    check(decoded.ok() == expected.ok(), "a spec and its reader disagree");
    if (!decoded.ok()) {
      check(decoded.error() == fw::argument_error(call.command(), key, expected.error()),
            "an argument error with another reason");
    }
  }
  return decoded;
}

template <class T>
kestro::Result<T> read_required(const fw::Invocation& call, std::string_view key) {
  const auto it = call.args().find(key);
  if (it == call.args().end()) return kestro::Err(std::string(fw::kMissingKey));
  return json::from_value<T>(*it);
}

// A decoded value writes back to the argument it was read from, and reads again to itself.
template <class T>
void check_written_back(const T& value, const json::Value& argument) {
  const json::Value written = json::to_value(value);
  check(json::equal(written, argument), "a decoded argument writes back to another value");
  auto again = json::from_value<T>(written);
  check(again.ok() && *again == value, "a decoded argument does not read back to itself");
}

void decode_each(const fw::Invocation& call, std::string_view key) {
  const json::Value* argument = nullptr;
  if (!call.has_raw_body()) {
    if (auto it = call.args().find(key); it != call.args().end()) argument = &*it;
  }

  auto unsigned_number = decode_alone(call, fw::arg<std::uint64_t>(key), key,
                                      [&] { return read_required<std::uint64_t>(call, key); });
  if (unsigned_number.ok()) check_written_back(std::get<0>(*unsigned_number), *argument);
  (void)decode_alone(call, fw::arg<double>(key), key, [&] { return read_required<double>(call, key); });
  auto signed_number = decode_alone(call, fw::arg<std::int32_t>(key), key,
                                    [&] { return read_required<std::int32_t>(call, key); });
  if (signed_number.ok()) check_written_back(std::get<0>(*signed_number), *argument);
  auto texts = decode_alone(call, fw::arg<std::vector<std::string>>(key), key,
                            [&] { return read_required<std::vector<std::string>>(call, key); });
  if (texts.ok()) check_written_back(std::get<0>(*texts), *argument);
  auto flags = decode_alone(call, fw::arg<std::map<std::string, std::optional<bool>>>(key), key, [&] {
    return read_required<std::map<std::string, std::optional<bool>>>(call, key);
  });
  if (flags.ok()) check_written_back(std::get<0>(*flags), *argument);

  // Optional: a missing key and null read as nothing.
  auto uuid = fw::decode_arguments(call, fw::optional<kestro::codec::Uuid>(key));
  if (uuid.ok() && std::get<0>(*uuid)) {
    const kestro::codec::Uuid& value = *std::get<0>(*uuid);
    check(argument && argument->is_string(), "a UUID read from no string");
    auto again = kestro::codec::Uuid::parse(value.to_string());
    check(again.ok() && *again == value, "a UUID does not survive its text form");
  } else if (uuid.ok()) {
    check(!argument || argument->is_null(), "a value read as no UUID");
  }

  // The framework's string: null is missing, anything but a string is refused.
  auto text = fw::decode_arguments(call, fw::arg<std::string>(key).with<fw::StringArgument>());
  if (!call.has_raw_body()) {
    const bool is_text = argument && argument->is_string();
    check(text.ok() == is_text, "the framework string argument accepts what is no string");
    if (is_text) check(std::get<0>(*text) == argument->get<std::string>(), "a text argument changed");
    if (!argument || argument->is_null()) {
      check(text.error() == fw::argument_error(call.command(), key, fw::kMissingKey),
            "null is not missing");
    }
  }

  // Handler ids: a non-negative integer, a missing key refused with the id's reason.
  using HandlerId = fw::IdArgument<fw::kExpectedHandlerId>;
  auto id = fw::decode_arguments(call, fw::arg<std::uint64_t>(key).with<HandlerId>());
  if (!call.has_raw_body()) {
    check(id.ok() == (argument && argument->is_number_unsigned()), "a handler id that is no number");
    if (!id.ok()) {
      check(id.error() == fw::argument_error(call.command(), key, fw::kExpectedHandlerId),
            "a handler id refused with another reason");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fw::HttpRequest request = request_from(input);
  const fw::HttpRequest original = request;

  auto page = std::make_shared<Page>();
  fw::CallSink sink;
  sink.main = queue();
  sink.run_script = [page](const std::string& script) { page->scripts.push_back(script); };
  sink.respond = [page](fw::HttpResponse response) {
    if (page->responses.empty()) page->scripts_before_first_response = page->scripts.size();
    page->responses.push_back(std::move(response));
  };

  auto parsed = fw::Invocation::parse(std::move(request), "main", nullptr, sink);
  if (!parsed.ok()) {
    check(parsed.error().starts_with(fw::malformed_call("")), "a refusal that is no malformed call");
    pump();
    check(page->scripts.empty() && page->responses.empty(), "a refused request reached the page");
    return 0;
  }
  fw::Invocation call = std::move(parsed).value();

  // The request as read.
  check(!call.command().empty(), "a call without a command");
  check(call.window_label() == "main", "the window label changed");
  check(call.call_id() == fw::find_header(original.headers, fw::kCallIdHeader).value_or(""), "call id");
  check(original.body.size() <= fw::body_limit(original.headers), "a body over its cap was read");
  check(call.args().is_object(), "arguments that are no object");
  if (fw::body_limit(original.headers) == fw::kMaxRawBodyBytes) {
    check(call.has_raw_body() && call.body() == original.body && call.args().empty(), "a raw body changed");
  } else {
    check(!call.has_raw_body() && call.body().empty(), "a JSON body taken as raw bytes");
    if (original.body.empty()) {
      check(call.args().empty(), "arguments from an empty body");
    } else {
      auto strict = json::parse(original.body);
      check(strict.ok() && json::equal(*strict, call.args()), "arguments differ from the strict reading");
    }
    auto written = json::parse(fw::to_json_text(call.args()));
    check(written.ok() && json::equal(*written, call.args()), "arguments do not survive the reply writer");
  }

  // Each parameter spec over the first keys, and a key the call does not have.
  std::vector<std::string> keys;
  for (const auto& [key, value] : call.args().items()) {
    if (keys.size() == 4) break;
    keys.push_back(key);
  }
  keys.push_back("__absent__");
  for (const std::string& key : keys) {
    if (call.args().contains(key) || key == "__absent__") decode_each(call, key);
  }

  // Several parameters: the first failing spec's error, or all values.
  while (keys.size() < 3) keys.push_back("__absent__");
  auto combined = fw::decode_arguments(call, fw::arg<std::uint64_t>(keys[0]),
                                       fw::optional<kestro::codec::Uuid>(keys[1]), fw::channel(keys[2]),
                                       fw::calling_window);
  {
    auto first = fw::decode_arguments(call, fw::arg<std::uint64_t>(keys[0]));
    auto second = fw::decode_arguments(call, fw::optional<kestro::codec::Uuid>(keys[1]));
    auto third = fw::decode_arguments(call, fw::channel(keys[2]));
    if (!first.ok()) {
      check(!combined.ok() && combined.error() == first.error(), "not the first parameter's error");
    } else if (!second.ok()) {
      check(!combined.ok() && combined.error() == second.error(), "not the second parameter's error");
    } else if (!third.ok()) {
      check(!combined.ok() && combined.error() == third.error(), "not the third parameter's error");
    } else {
      check(combined.ok(), "parameters that decode alone fail together");
      check(std::get<0>(*combined) == std::get<0>(*first), "the first value changed");
      check(std::get<1>(*combined) == std::get<0>(*second), "the second value changed");
      check(std::get<2>(*combined).id() == std::get<0>(*third).id(), "the channel changed");
      check(std::get<3>(*combined).label == "main", "the calling window changed");
    }
  }

  // Channels: each key that holds exactly {"__kestroChannel": <unsigned>}.
  std::map<std::uint64_t, std::uint64_t> sent;  // channel id -> messages sent
  std::vector<fw::ChannelSender> senders;
  for (const auto& [key, value] : call.args().items()) {
    auto sender = call.channel(key);
    const bool reference = value.is_object() && value.size() == 1 && value.contains(fw::kChannelKey) &&
                           value[std::string(fw::kChannelKey)].is_number_unsigned();
    check(sender.ok() == reference, "a channel read from what is no channel reference");
    if (!sender.ok()) {
      check(sender.error() == fw::argument_error(call.command(), key, fw::kExpectedChannel),
            "a channel refused with another reason");
      continue;
    }
    check(sender->id() == value[std::string(fw::kChannelKey)].get<std::uint64_t>(), "another channel id");
    for (int i = 0; i < 2; ++i) {
      check(sender->send(json::Value{{"key", key}, {"n", i}}).ok(), "a send before the reply failed");
      ++sent[sender->id()];
    }
    senders.push_back(*sender);
  }

  // The reply: resolved, rejected or dropped, as the command's length says.
  const json::Value value = call.args();
  const std::size_t mode = call.command().size() % 3;
  int expected_status = 200;
  std::string expected_body = fw::to_json_text(value);
  if (mode == 0) {
    check(call.reply().resolve(value), "the first reply was refused");
    check(!call.reply().resolve(value) && !call.reply().reject(value), "a second reply was taken");
  } else if (mode == 1) {
    check(call.reply().reject(value), "the first reply was refused");
    check(!call.reply().resolve(value), "a second reply was taken");
    expected_status = 400;
  } else {
    { fw::Invocation dropped = std::move(call); }
    expected_status = 400;
    expected_body = fw::to_json_text(json::Value(std::string(fw::kReplyDropped)));
  }
  for (const auto& sender : senders) {
    auto late = sender.send("late");
    check(!late.ok() && late.error() == fw::kChannelClosed, "a send after the reply went through");
  }
  pump();

  check(page->responses.size() == 1, "not exactly one reply");
  const fw::HttpResponse& response = page->responses.front();
  check(response.status == expected_status && response.body == expected_body, "another reply");
  check(fw::find_header(response.headers, "Access-Control-Allow-Origin") == std::string(fw::kAppOrigin),
        "a reply without the app origin");
  check(page->scripts_before_first_response == page->scripts.size(), "a script after the reply");

  std::map<std::uint64_t, std::uint64_t> next;  // channel id -> next index seen
  std::set<std::uint64_t> ended;
  for (const std::string& script : page->scripts) {
    const json::Value message = delivered(script);
    const auto id = message.at("id").get<std::uint64_t>();
    const auto index = message.at("index").get<std::uint64_t>();
    check(!ended.contains(id), "a message after its channel's end");
    if (message.at("kind") == "end") {
      check(index == sent[id], "an end marker with another count");
      ended.insert(id);
    } else {
      check(message.at("kind") == "channel" && index == next[id]++, "a channel message out of order");
    }
  }
  check(ended.size() == sent.size(), "a channel without its end marker");
  for (const auto& [id, count] : sent) check(next[id] == count, "channel messages went missing");
  return 0;
}
