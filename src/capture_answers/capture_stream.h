// The streamed reply of an own-key completion: the byte limit over the raw body, the state that
// assembles the answer text from each vendor's events, and the progress messages the front end
// receives while the answer grows.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/http/error.h"
#include "base/http/sse_parser.h"
#include "base/json/value.h"
#include "src/capture_answers/completion_request.h"

namespace kestro::capture_answers {

// Where the growing answer goes: {"text": ..., "reset": ...}. The first message of a streamed
// request is an empty text with "reset" true; every later one appends its text. A message that
// cannot be delivered is dropped.
struct CaptureProgress {
  std::string text;
  bool reset = false;

  json::Value to_json() const;
};
using CaptureProgressSink = std::function<void(const CaptureProgress&)>;

// A streamed reply (and, as the read limit, any reply body) may hold this many bytes; one more
// ends it.
inline constexpr std::size_t kCaptureStreamLimit = 8 * 1024 * 1024;

// How long a chat stream that has given its finish reason is waited for when no further event
// comes (neither the usage nor "[DONE]"): then the answer it gave is taken as it is.
inline constexpr std::chrono::seconds kFinishGrace{2};

namespace capture_stream {

// Counts one chunk of the reply body against kCaptureStreamLimit. A chunk that passes the limit
// is dropped with "Capture response exceeded the stream limit"; a transport failure gives the
// HTTP client's text. nullopt at the end of the body.
Result<std::optional<std::string>> read(http::HttpResult<std::optional<std::string>> chunk, std::size_t& received);

}  // namespace capture_stream

struct CaptureStream {
  // Every text delta so far.
  std::string text;
  // The reply object the stream reported (usage, model, service tier); null at start.
  json::Value final_reply;
  bool completed = false;
  // The stream has said all it will: "[DONE]" came, or the completion event of the Responses or
  // Interactions API, or, for chat completions, usage with the "stop" or the next event after it
  // (the usage the request asks for, or whatever else the vendor sends). A vendor that keeps the
  // connection open after that is not waited for.
  bool finished = false;

  // One event's payload: the text delta it carries, if any, or the failure it reports.
  Result<std::optional<std::string>> accept(CompletionApi api, const json::Value& payload);
  // One piece of the reply body: its complete events, read by `parser`, go through accept() in
  // order and each text delta to `on_delta`, until the stream has finished (later events are not
  // read). Data exactly "[DONE]" finishes it. Fails with the reader's text, the JSON parser's,
  // or accept()'s.
  Status feed(http::SseParser& parser, std::string_view chunk, CompletionApi api,
              const std::function<void(std::string)>& on_delta);
  // The reply body the stream amounts to (compact JSON, the text where completion_text looks).
  Result<std::string> finish(CompletionApi api);
};

}  // namespace kestro::capture_answers
