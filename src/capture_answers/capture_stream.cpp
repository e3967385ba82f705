/*
 * Turns the event streams of three completion APIs into one answer text and a reply body of the
 * matching shape. Body chunks are counted by read(), then feed() splits them into events and
 * passes each through accept(), which appends text and updates the flags; finish() builds the
 * reply. `completed` means the vendor reported success, `finished` means no more events are
 * needed, and the two can be set at different times.
 */
#include "src/capture_answers/capture_stream.h"

#include <utility>
#include <vector>

#include "base/json/json.h"

namespace kestro::capture_answers {
namespace {

// Checks before at(), which would throw on a missing path. The result points into `value` and is
// valid only as long as that is.
const json::Value* at_pointer(const json::Value& value, const char* pointer) {
  if (!value.is_object() && !value.is_array()) return nullptr;
  const json::Value::json_pointer path(pointer);
  if (!value.contains(path)) return nullptr;
  return &value.at(path);
}

std::optional<std::string> string_at(const json::Value& value, const char* pointer) {
  const json::Value* found = at_pointer(value, pointer);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string event_type(const json::Value& payload) {
  if (!payload.is_object()) return {};
  if (const auto type = payload.find("type"); type != payload.end() && type->is_string()) return type->get<std::string>();
  if (const auto type = payload.find("event_type"); type != payload.end() && type->is_string()) {
    return type->get<std::string>();
  }
  return {};
}

json::Value member_or_null(const json::Value& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() ? json::Value(nullptr) : *found;
}

}  // namespace

json::Value CaptureProgress::to_json() const {
  json::Value out = json::Value::object();
  out["text"] = text;
  out["reset"] = reset;
  return out;
}

namespace capture_stream {

Result<std::optional<std::string>> read(http::HttpResult<std::optional<std::string>> chunk, std::size_t& received) {
  if (!chunk.ok()) return Err(std::move(chunk).error().message);
  std::optional<std::string> bytes = std::move(chunk).value();
  if (!bytes) return std::optional<std::string>();
  // Subtracting from the limit avoids overflow and relies on `received` never exceeding it. With 8
  // bytes left, a chunk of 8 passes and one of 9 fails.
  if (bytes->size() > kCaptureStreamLimit - received) return Err("Capture response exceeded the stream limit");
  received += bytes->size();
  return bytes;
}

}  // namespace capture_stream

Result<std::optional<std::string>> CaptureStream::accept(CompletionApi api, const json::Value& payload) {
  const std::string type = event_type(payload);
  // Tested ahead of the switch, so a reported failure ends the stream whichever API is in use.
  if ((payload.is_object() && payload.contains("error")) || type == "error" || type == "response.failed" ||
      type == "interaction.failed" || type == "response.incomplete") {
    return Err("Capture generation failed or was incomplete");
  }
  std::optional<std::string> delta;
  switch (api) {
    case CompletionApi::kChatCompletions: {
      // Read before this event can set `completed`: a "stop" without usage only completes the
      // stream, and the next event finishes it.
      const bool after_finish_reason = completed;
      if (payload.is_object()) {
        const auto usage = payload.find("usage");
        if (usage != payload.end() && !usage->is_null()) final_reply = payload;
      }
      bool usage_here = false;
      if (payload.is_object()) {
        const auto usage = payload.find("usage");
        usage_here = usage != payload.end() && !usage->is_null();
      }
      // A null reason is not a string and is skipped while text is still arriving; "length" fails,
      // since the answer was cut off.
      if (const auto reason = string_at(payload, "/choices/0/finish_reason")) {
        if (*reason != "stop") return Err("Capture generation stopped: " + *reason);
        completed = true;
      }
      // The usage the request asks for comes with the "stop" or in a chunk of its own after it; a
      // vendor that sends none ends with whatever it sends next.
      if (completed && (usage_here || after_finish_reason)) finished = true;
      // Read even from the finishing chunk, so text sent along with the "stop" is kept.
      delta = string_at(payload, "/choices/0/delta/content");
      break;
    }
    case CompletionApi::kOpenAiResponses:
      if (type == "response.completed") {
        final_reply = member_or_null(payload, "response");
        completed = true;
        finished = true;
      } else if (type == "response.output_text.delta") {
        delta = string_at(payload, "/delta");
      }
      break;
    case CompletionApi::kGeminiInteractions:
      if (type == "step.delta" && string_at(payload, "/delta/type") == std::optional<std::string>("text")) {
        delta = string_at(payload, "/delta/text");
      } else if (type == "interaction.completed") {
        // The completion event alone is not enough: a missing or different status counts as
        // failure.
        if (string_at(payload, "/interaction/status") != std::optional<std::string>("completed")) {
          return Err("Capture interaction did not complete");
        }
        final_reply = member_or_null(payload, "interaction");
        completed = true;
        finished = true;
      }
      break;
  }
  if (delta) text += *delta;
  return delta;
}

Status CaptureStream::feed(http::SseParser& parser, std::string_view chunk, CompletionApi api,
                           const std::function<void(std::string)>& on_delta) {
  std::vector<http::SseEvent> events;
  KESTRO_TRY(parser.feed(chunk, events));
  for (const http::SseEvent& event : events) {
    // Checked before parsing, so a malformed event after the end cannot spoil a complete answer.
    if (finished) break;
    // "[DONE]" is not JSON and must be caught before the parser. It does not set `completed`, so
    // finish() still rejects a stream that gave no finish reason.
    if (event.data == "[DONE]") {
      finished = true;
      break;
    }
    const json::Value payload = KESTRO_TRY(json::parse(event.data));
    std::optional<std::string> delta = KESTRO_TRY(accept(api, payload));
    // accept() has already added the delta to `text`, so it can be moved out. Deltas delivered
    // before a later failure are not taken back.
    if (delta && on_delta) on_delta(std::move(*delta));
  }
  return {};
}

Result<std::string> CaptureStream::finish(CompletionApi api) {
  // Tests `completed`, not `finished`, so a chat answer that stopped properly but never sent usage
  // is still accepted.
  if (!completed) return Err("Capture response stream ended before completion");
  // Starts from the reported reply to keep its usage and model; the text field set below replaces
  // whatever the vendor had there.
  json::Value reply = final_reply.is_object() ? final_reply : json::Value::object();
  switch (api) {
    case CompletionApi::kChatCompletions: {
      json::Value message = json::Value::object();
      message["content"] = text;
      json::Value choice = json::Value::object();
      choice["message"] = std::move(message);
      reply["choices"] = json::Value::array({std::move(choice)});
      break;
    }
    case CompletionApi::kOpenAiResponses:
      reply["output_text"] = text;
      break;
    case CompletionApi::kGeminiInteractions: {
      json::Value part = json::Value::object();
      part["type"] = "text";
      part["text"] = text;
      json::Value step = json::Value::object();
      step["type"] = "model_output";
      step["content"] = json::Value::array({std::move(part)});
      reply["steps"] = json::Value::array({std::move(step)});
      break;
    }
  }
  return json::write_compact(reply);
}

}  // namespace kestro::capture_answers
