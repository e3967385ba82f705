// Replies of a fake AI vendor, shared by the transport's tests and the check that the vendor's own
// client reads them as the tests assume.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::test_support {

// One server-sent event carrying `data`.
inline std::string sse_event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// A streamed chat completion as the chat-completions APIs send it: a role chunk, two content
// chunks (the second with finish_reason "stop"), the usage chunk that include_usage asks for, and
// the closing [DONE]. Its text is "Hello"; its usage 3 + 2 = 5 tokens.
inline std::vector<std::string> chat_stream_events() {
  const std::string head = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765800000,"model":"m-1",)";
  return {
      sse_event(head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"),
      sse_event(head + R"("choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})"),
      sse_event(head + R"("choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})"),
      sse_event(head + R"("choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"),
      sse_event("[DONE]"),
  };
}

}  // namespace kestro::test_support
