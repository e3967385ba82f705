// Writes tests/base/http/sse_cases.json: the events that an independent server-sent-events parser
// (the npm package eventsource-parser, pinned in package-lock.json) finds in each stream of
// corpus.json, fed in several different chunkings. The C++ test replays the same chunkings.
//
//   cd tools/sse-oracle && npm ci && node generate.mjs
//
// Bytes are decoded with a streaming, fatal TextDecoder, which also drops one leading byte-order
// mark; a decoding failure ends the stream with "error": true, keeping the events of the pieces
// decoded before it. Comment lines are not decoded: every reader discards them, so the bytes after
// their ":" are dropped before the decoder sees them.
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createParser } from "eventsource-parser";

const here = new URL(".", import.meta.url);
const corpus = JSON.parse(readFileSync(new URL("corpus.json", here), "utf8"));
const parserVersion = createRequire(import.meta.url)("eventsource-parser/package.json").version;

function streamBytes(pieces) {
  const buffers = pieces.map((piece) => {
    if (piece.hex !== undefined) return Buffer.from(piece.hex, "hex");
    return Buffer.from(piece.text.repeat(piece.repeat ?? 1), "utf8");
  });
  return Buffer.concat(buffers);
}

// Deterministic cut points, so that regenerating gives the same file.
function mulberry32(seed) {
  return () => {
    seed |= 0;
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function chunkings(length, seed) {
  const result = [{ every: length }, { every: 1 }, { every: 2 }, { every: 3 }, { every: 7 }];
  const random = mulberry32(seed);
  for (let round = 0; round < 3; round++) {
    const cuts = new Set();
    const count = 1 + Math.floor(random() * 6);
    for (let i = 0; i < count && length > 1; i++) cuts.add(1 + Math.floor(random() * (length - 1)));
    result.push({ cuts: [...cuts].sort((a, b) => a - b) });
  }
  return result;
}

function split(bytes, chunking) {
  const pieces = [];
  if (chunking.every !== undefined) {
    for (let at = 0; at < bytes.length; at += chunking.every) {
      pieces.push(bytes.subarray(at, at + chunking.every));
    }
    return pieces;
  }
  let from = 0;
  for (const cut of chunking.cuts) {
    pieces.push(bytes.subarray(from, cut));
    from = cut;
  }
  pieces.push(bytes.subarray(from));
  return pieces;
}

// Drops the text of comment lines (lines whose first character, after the first line's byte-order
// mark, is ":") from the bytes of each piece in turn, keeping the ":" and the line ends.
function commentFilter() {
  const bom = [0xef, 0xbb, 0xbf];
  let state = "first"; // "first": the first line's start; "bom<n>": n bytes of its mark seen; "start", "field", "comment"
  return (piece) => {
    const kept = [];
    for (const byte of piece) {
      if (byte === 0x0a || byte === 0x0d) {
        state = "start";
        kept.push(byte);
        continue;
      }
      if (state === "comment") continue;
      if (state === "first" || state.startsWith("bom")) {
        const seen = state === "first" ? 0 : Number(state.slice(3));
        if (seen < 3 && byte === bom[seen]) {
          state = `bom${seen + 1}`;
          kept.push(byte);
          continue;
        }
        state = seen === 0 || seen === 3 ? "start" : "field";
      }
      if (state === "start") state = byte === 0x3a ? "comment" : "field";
      kept.push(byte);
    }
    return Uint8Array.from(kept);
  };
}

function run(pieces) {
  const events = [];
  let retry = null;
  const parser = createParser({
    onEvent: (e) => events.push({ event: e.event ?? "message", data: e.data, id: e.id ?? null }),
    onRetry: (value) => {
      retry = value;
    },
  });
  const decoder = new TextDecoder("utf-8", { fatal: true });
  const withoutComments = commentFilter();
  let error = false;
  try {
    for (const piece of pieces) parser.feed(decoder.decode(withoutComments(piece), { stream: true }));
    decoder.decode();
  } catch (e) {
    if (!(e instanceof TypeError)) throw e;
    error = true;
  }
  return { events, retry, error };
}

const cases = corpus.streams.map((stream, index) => {
  const bytes = streamBytes(stream.pieces);
  if (bytes.length > 0 && bytes[bytes.length - 1] === 0x0d) {
    throw new Error(`${stream.name}: a stream must not end in a lone CR`);
  }
  const whole = run([bytes]);
  const entry = { name: stream.name, input_hex: bytes.toString("hex"), ...whole, chunkings: [] };
  for (const chunking of chunkings(bytes.length, 1000 + index)) {
    const result = run(split(bytes, chunking));
    const item = { ...chunking };
    // Only what differs from the whole-stream result is written.
    if (JSON.stringify(result.events) !== JSON.stringify(whole.events)) item.events = result.events;
    if (result.retry !== whole.retry) item.retry = result.retry;
    if (result.error !== whole.error) item.error = result.error;
    entry.chunkings.push(item);
  }
  return entry;
});

const output = {
  comment:
    "Generated by tools/sse-oracle/generate.mjs " +
    "(cd tools/sse-oracle && npm ci && node generate.mjs) " +
    `with eventsource-parser ${parserVersion} on Node ${process.versions.node}. ` +
    "Do not edit by hand.",
  cases,
};
const target = new URL("../../tests/base/http/sse_cases.json", here);
writeFileSync(target, JSON.stringify(output, null, 1) + "\n");
console.log(`wrote ${cases.length} cases to ${target.pathname}`);
