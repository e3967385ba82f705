// Runs the vendor's own JavaScript client against the fake vendor at process.argv[2] (an origin):
// one streamed chat completion with usage. Prints what the client read as one JSON line.
import OpenAI from "openai";

const origin = process.argv[2];
const client = new OpenAI({ apiKey: "sk-conformance", baseURL: `${origin}/openai/v1`, maxRetries: 0, timeout: 30_000 });
const stream = await client.chat.completions.create({
  model: "qwen/qwen3.6-27b",
  messages: [{ role: "user", content: "Say hello" }],
  stream: true,
  stream_options: { include_usage: true },
});
let text = "";
let finishReason = null;
let usage = null;
let model = null;
let chunks = 0;
for await (const chunk of stream) {
  chunks += 1;
  model = chunk.model ?? model;
  for (const choice of chunk.choices) {
    text += choice.delta?.content ?? "";
    finishReason = choice.finish_reason ?? finishReason;
  }
  if (chunk.usage) usage = chunk.usage;
}
console.log(JSON.stringify({ text, finishReason, usage, model, chunks }));
