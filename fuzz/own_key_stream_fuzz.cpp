// Feeds a vendor's streamed reply to the own-key engine's stream assembly, as each of the three
// APIs, twice: whole, and cut into pieces where the input says (the network may cut anywhere).
// Both must deliver the same text deltas, end at the same event and reach the same outcome (for a
// stream of valid UTF-8: bytes that are not UTF-8 fail the piece they arrive in, and so fail the
// read or not depending on whether the piece also held the end); the deltas together are the
// stream's text, and an assembled reply is JSON that carries exactly that text where the answer
// is read from.
//
// Input: one byte choosing the API (its value modulo 3), one byte giving the length of the pieces
// (0: one byte each), then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/sse_parser.h"
#include "base/json/json.h"
#include "base/text/utf8.h"
#include "src/capture_answers/capture_stream.h"

namespace {

namespace capture_answers = kestro::capture_answers;
namespace json = kestro::json;
using capture_answers::CompletionApi;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "own_key_stream_fuzz: %s\n", what);
    std::abort();
  }
}

struct Outcome {
  std::vector<std::string> deltas;
  std::string text;
  bool finished = false;
  // The failure of the read, or of the assembly at its end.
  std::optional<std::string> error;
  std::optional<std::string> reply;
};

// As the transport reads: piece by piece until the stream has finished or the body ends.
Outcome read(std::string_view stream, std::size_t piece, CompletionApi api) {
  Outcome outcome;
  kestro::http::SseParser parser;
  capture_answers::CaptureStream state;
  const auto on_delta = [&outcome](std::string delta) { outcome.deltas.push_back(std::move(delta)); };
  for (std::size_t at = 0; at < stream.size() && !state.finished; at += piece) {
    auto fed = state.feed(parser, stream.substr(at, piece), api, on_delta);
    if (!fed.ok()) {
      outcome.error = fed.error();
      break;
    }
  }
  if (!outcome.error && !state.finished) {
    auto ended = parser.finish();
    if (!ended.ok()) outcome.error = ended.error();
  }
  outcome.finished = state.finished;
  if (!outcome.error) {
    auto assembled = state.finish(api);
    if (assembled.ok()) {
      outcome.reply = std::move(assembled).value();
    } else {
      outcome.error = assembled.error();
    }
  }
  outcome.text = state.text;
  return outcome;
}

// The answer text where each API's reply carries it.
std::optional<std::string> text_of(const json::Value& reply, CompletionApi api) {
  const char* pointer = api == CompletionApi::kChatCompletions   ? "/choices/0/message/content"
                        : api == CompletionApi::kOpenAiResponses ? "/output_text"
                                                                 : "/steps/0/content/0/text";
  const json::Value::json_pointer path(pointer);
  if (!reply.contains(path) || !reply.at(path).is_string()) return std::nullopt;
  return reply.at(path).get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const CompletionApi api = static_cast<CompletionApi>(data[0] % 3);
  const std::size_t piece = data[1] == 0 ? 1 : data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Outcome whole = read(stream, stream.size() + 1, api);
  const Outcome cut = read(stream, piece, api);
  if (kestro::text::is_valid_utf8(stream)) {
    check(whole.deltas == cut.deltas, "the deltas depend on where the stream was cut");
    check(whole.finished == cut.finished && whole.error == cut.error && whole.reply == cut.reply,
          "the outcome depends on where the stream was cut");
  }

  for (const Outcome* outcome : {&whole, &cut}) {
    std::string joined;
    for (const std::string& delta : outcome->deltas) joined += delta;
    check(joined == outcome->text, "the deltas are not the text");
  }
  if (whole.reply) {
    auto reply = json::parse(*whole.reply);
    check(reply.ok() && reply->is_object(), "the assembled reply is no JSON object");
    check(text_of(*reply, api) == whole.text, "the assembled reply does not carry the text");
  }
  return 0;
}
