// The spoken demo recordings served under /listen-demo/: six mono 16-bit 16 kHz WAV files between
// 4.4 and 6.05 s, and a provenance record whose digests match the files.
import { describe, expect, it } from "vitest";

import provenance from "../../../public/listen-demo/provenance.json";

const served = import.meta.glob<string>("../../../public/listen-demo/*.wav", { query: "?inline", import: "default", eager: true });
const files = new Map(Object.entries(served).map(([path, url]) => [path.split("/").pop()!, Uint8Array.from(atob(url.split(",")[1]), (c) => c.charCodeAt(0))]));
const names = ["en-feedback.wav", "en-introduction.wav", "en-priorities.wav", "ru-feedback.wav", "ru-introduction.wav", "ru-priorities.wav"];

function wavFormat(bytes: Uint8Array) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const text = (from: number) => String.fromCharCode(...bytes.subarray(from, from + 4));
  expect([text(0), text(8)]).toEqual(["RIFF", "WAVE"]);
  let offset = 12;
  let format: { tag: number; channels: number; rate: number; bits: number } | null = null;
  while (offset + 8 <= bytes.length) {
    const size = view.getUint32(offset + 4, true);
    if (text(offset) === "fmt ") format = { tag: view.getUint16(offset + 8, true), channels: view.getUint16(offset + 10, true), rate: view.getUint32(offset + 12, true), bits: view.getUint16(offset + 22, true) };
    if (text(offset) === "data") return { format, seconds: size / ((format!.rate * format!.channels * format!.bits) / 8) };
    offset += 8 + size + (size % 2);
  }
  throw new Error("no data chunk");
}

async function sha256(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes.slice()));
  return [...digest].map((byte) => byte.toString(16).padStart(2, "0")).join("");
}

describe("listen-demo recordings", () => {
  it("holds the six recordings", () => {
    expect([...files.keys()].sort()).toEqual(names);
  });

  it.each(names)("%s is PCM, mono, 16,000 Hz, 16-bit and 4.4 to 6.05 s long", (name) => {
    const { format, seconds } = wavFormat(files.get(name)!);
    expect(format).toEqual({ tag: 1, channels: 1, rate: 16_000, bits: 16 });
    expect(seconds).toBeGreaterThanOrEqual(4.4);
    expect(seconds).toBeLessThanOrEqual(6.05);
  });

  it("records the generator and a matching SHA-256 digest of each file", async () => {
    expect(Object.keys(provenance.files).sort()).toEqual(names);
    for (const name of names) expect(provenance.files[name as keyof typeof provenance.files]).toBe(await sha256(files.get(name)!));
    expect(provenance.provider).toBe("espeak-ng");
    expect(provenance.commands).toHaveLength(12);
  });
});
