/*
 * Turns a page's POST request into a command call and carries its answer and channel messages
 * back. Parsing checks the request, reads the arguments and creates one shared call state, which
 * the reply handle and the channel senders all use. Under that state's mutex, the first reply
 * closes the call: it posts an end marker for each channel and then the response, and later sends
 * or replies are refused. Scripts and responses reach the page through tasks posted to the main
 * queue.
 */
#include "framework/ipc/ipc.h"

#include "base/core/thread_mutex.h"
#include "base/json/json.h"
#include "base/text/ascii.h"
#include "base/url/encoding.h"
#include "framework/ipc/origin.h"

namespace kestro::framework {
namespace detail {

struct ChannelState {
  std::uint64_t id = 0;
  std::uint64_t next_index = 0;
};

struct CallState {
  CallSink sink;
  // Guards `replied` and the channel counters. It is held while posting to the main queue so that
  // the queue sees messages in index order and the end markers and the reply after them.
  ThreadMutex mu;
  bool replied KESTRO_GUARDED_BY(mu) = false;
  std::vector<ChannelState> channels KESTRO_GUARDED_BY(mu);

  // The pointer goes into the vector, so it is good only while the lock is held and no channel is
  // added.
  ChannelState* find(std::uint64_t id) KESTRO_REQUIRES(mu) {
    for (auto& c : channels) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  Status post_script(std::string script) {
    // The task takes its own copy of the callback, so it does not depend on this state still being
    // alive.
    auto run = sink.run_script;
    return sink.main->post([run, script = std::move(script)] {
      if (run) run(script);
    });
  }

  bool finish(HttpResponse response) {
    ThreadLock lock(mu);
    // Resolve, reject and the drop of a handle all end here, so exactly one of them wins. True
    // means that this response was the one taken, not that it was delivered.
    if (replied) return false;
    replied = true;
    for (const auto& channel : channels) {
      // The end marker carries the next unused index: after messages 0, 1 and 2 it says 3, which
      // tells the page how many messages to expect.
      json::Value end = {{"kind", "end"}, {"id", channel.id}, {"index", channel.next_index}};
      (void)post_script(deliver_script(end));
    }
    auto respond = sink.respond;
    // The loop may have ended (the application is exiting): the call is then dropped unanswered.
    (void)sink.main->post([respond, response = std::move(response)]() mutable {
      if (respond) respond(std::move(response));
    });
    return true;
  }
};

}  // namespace detail

namespace {

constexpr std::string_view kAllowOrigin = "Access-Control-Allow-Origin";

// True when the call's body is the JSON object of arguments (Content-Type application/json,
// parameters aside); any other body is raw bytes.
bool has_json_body(const Headers& headers) {
  // Lower-cased and cut at the semicolon, "Application/JSON; charset=utf-8" counts as JSON. A
  // request without the header counts as raw bytes.
  const std::string content_type = text::ascii_lower(find_header(headers, "content-type").value_or(""));
  return text::trim_spaces_and_tabs(std::string_view(content_type).substr(0, content_type.find(';'))) ==
         "application/json";
}

std::optional<std::uint64_t> channel_reference(const json::Value& value) {
  // The object must hold the channel key and nothing else; with a further member it stays an
  // ordinary argument.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto it = value.find(kChannelKey);
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::string to_json_text(const json::Value& value) {
  // Compact output, with invalid UTF-8 replaced by U+FFFD; the default handler would throw on it.
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string deliver_script(const json::Value& message) {
  // The guard makes the script do nothing in a page where the bridge object does not exist.
  return "window.__KESTRO__&&window.__KESTRO__.deliver(" + to_json_text(message) + ");";
}

Status ChannelSender::send(json::Value message) const {
  if (!call_) return Err(kChannelClosed);
  // Held from reading the index to posting, so that two threads can neither use the same index nor
  // post out of order.
  ThreadLock lock(call_->mu);
  if (call_->replied) return Err(kChannelClosed);
  detail::ChannelState* channel = call_->find(id_);
  if (!channel) return Err(kChannelClosed);
  json::Value envelope = {{"kind", "channel"},
                          {"id", id_},
                          {"index", channel->next_index},
                          {"payload", std::move(message)}};
  KESTRO_TRY(call_->post_script(deliver_script(envelope)));
  // Advanced only after a successful post, so a failed one leaves no gap in the numbering.
  ++channel->next_index;
  return {};
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The call this handle held so far would otherwise lose its only answer here. A reply slipping
    // in between sent() and reject() is harmless, since finish() checks again under the lock.
    if (call_ && !sent()) reject(json::Value(std::string(kReplyDropped)));
    call_ = std::move(other.call_);
  }
  return *this;
}

Reply::~Reply() {
  if (call_ && !sent()) reject(json::Value(std::string(kReplyDropped)));
}

bool Reply::resolve(json::Value value) {
  if (!call_) return false;
  return call_->finish(ipc_success(value));
}

bool Reply::reject(json::Value error) {
  if (!call_) return false;
  return call_->finish(ipc_error(error));
}

bool Reply::sent() const {
  // A handle without a call counts as sent, so there is nothing left to reject.
  if (!call_) return true;
  ThreadLock lock(call_->mu);
  return call_->replied;
}

Result<ChannelSender> Invocation::channel(std::string_view key) const {
  // Channel keys are found while parsing; the checks below only choose the reason for the refusal.
  const auto it = channel_keys_.find(key);
  if (it != channel_keys_.end()) return ChannelSender(call_, it->second);
  if (raw_) return Err(argument_error(command_, key, kBytesPayload));
  if (!args_.contains(key)) return Err(argument_error(command_, key, kMissingKey));
  return Err(argument_error(command_, key, kExpectedChannel));
}

// Failures return before the call state exists, so `sink` is never used for them and the caller
// has to answer from the returned error.
Result<Invocation> Invocation::parse(HttpRequest request, std::string window_label,
                                     std::shared_ptr<App> app, CallSink sink) {
  if (request.method != "POST") return Err(malformed_call("not a POST request"));
  if (origin_of(request.url) != kIpcOrigin) return Err(malformed_call("not an IPC URL: " + request.url));
  std::string_view path = request.url;
  path.remove_prefix(path.find("://") + 3);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return Err(malformed_call("no command in " + request.url));
  path.remove_prefix(slash + 1);
  // The query and fragment are cut off before decoding, so an escaped "%3F" stays part of the
  // command name.
  path = path.substr(0, path.find_first_of("?#"));
  auto command = url::percent_decode_strict(path);
  if (!command || command->empty()) return Err(malformed_call("no command in " + request.url));

  Invocation call;
  call.app_ = std::move(app);
  call.window_label_ = std::move(window_label);
  call.command_ = std::move(*command);
  call.call_id_ = find_header(request.headers, kCallIdHeader).value_or("");
  call.headers_ = std::move(request.headers);

  const std::size_t limit = body_limit(call.headers_);
  // Checked before parsing, so an oversized body costs no JSON work. A body of exactly `limit`
  // bytes passes.
  if (request.body.size() > limit) {
    return Err(malformed_call("the body of " + call.command_ + " is larger than " + std::to_string(limit) +
                              " bytes"));
  }
  if (has_json_body(call.headers_)) {
    // An empty JSON body is accepted as a call without arguments.
    if (!request.body.empty()) {
      // The strict reader: a key given twice or nesting beyond its depth limit refuses the call,
      // so that no argument value is deeper than what the recursive copies and writers can take.
      auto parsed = json::parse(request.body);
      if (!parsed.ok()) return Err(malformed_call("invalid JSON arguments for " + call.command_));
      if (!parsed->is_object()) return Err(malformed_call("the arguments of " + call.command_ + " are no JSON object"));
      call.args_ = std::move(parsed).value();
    }
  } else {
    call.raw_ = true;
    call.body_ = std::move(request.body);
  }

  call.call_ = std::make_shared<detail::CallState>();
  call.call_->sink = std::move(sink);
  ThreadLock lock(call.call_->mu);  // not shared yet: uncontended
  for (const auto& [key, value] : call.args_.items()) {
    // Only top-level arguments are examined; a reference nested deeper gets no channel.
    if (auto id = channel_reference(value)) {
      call.channel_keys_.emplace(key, *id);
      // Two keys naming the same id share one state, and so one run of indexes and one end marker.
      if (!call.call_->find(*id)) call.call_->channels.push_back({*id, 0});
    }
  }
  call.reply_ = Reply(call.call_);
  return call;
}

std::size_t body_limit(const Headers& headers) {
  // The declared content type alone decides, whatever the body really holds.
  return has_json_body(headers) ? kMaxJsonBodyBytes : kMaxRawBodyBytes;
}

HttpResponse ipc_success(const json::Value& value) {
  HttpResponse response;
  response.status = 200;
  response.headers.emplace_back(kAllowOrigin, std::string(kAppOrigin));
  if (value.is_binary()) {
    // Raw bytes (a file the page reads) go as they are, not as JSON.
    response.content_type = "application/octet-stream";
    const auto& bytes = value.get_binary();
    response.body.assign(bytes.begin(), bytes.end());
    return response;
  }
  response.content_type = "application/json";
  response.body = to_json_text(value);
  return response;
}

HttpResponse ipc_error(const json::Value& error, int status) {
  // Errors take the same path as values, so only the status tells them apart.
  HttpResponse response = ipc_success(error);
  response.status = status;
  return response;
}

HttpResponse ipc_preflight(const HttpRequest& request) {
  HttpResponse response;
  response.status = 204;
  response.headers.emplace_back(kAllowOrigin, std::string(kAppOrigin));
  response.headers.emplace_back("Access-Control-Allow-Methods", "POST");
  // Echoes the headers the page asked to send, or allows "*" if it named none.
  response.headers.emplace_back(
      "Access-Control-Allow-Headers",
      find_header(request.headers, "access-control-request-headers").value_or("*"));
  response.headers.emplace_back("Access-Control-Max-Age", "600");
  return response;
}

}  // namespace kestro::framework
