// The spoken demo recordings served under /listen-demo/: six mono 16-bit 16 kHz WAV files between
// 4.4 and 6.05 s, and a provenance record whose digests match the files.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const folder = join(__dirname, "../../../public/listen-demo");
const names = ["en-feedback.wav", "en-introduction.wav", "en-priorities.wav", "ru-feedback.wav", "ru-introduction.wav", "ru-priorities.wav"];

function wavFormat(bytes: Buffer) {
  expect(bytes.toString("ascii", 0, 4)).toBe("RIFF");
  expect(bytes.toString("ascii", 8, 12)).toBe("WAVE");
  let offset = 12;
  let format: { tag: number; channels: number; rate: number; bits: number } | null = null;
  while (offset + 8 <= bytes.length) {
    const id = bytes.toString("ascii", offset, offset + 4);
    const size = bytes.readUInt32LE(offset + 4);
    if (id === "fmt ") format = { tag: bytes.readUInt16LE(offset + 8), channels: bytes.readUInt16LE(offset + 10), rate: bytes.readUInt32LE(offset + 12), bits: bytes.readUInt16LE(offset + 22) };
    if (id === "data") return { format, seconds: size / ((format!.rate * format!.channels * format!.bits) / 8) };
    offset += 8 + size + (size % 2);
  }
  throw new Error("no data chunk");
}

describe("listen-demo recordings", () => {
  it("holds the six recordings and the provenance record, nothing else", () => {
    expect(readdirSync(folder).sort()).toEqual([...names, "provenance.json"].sort());
  });

  it.each(names)("%s is PCM, mono, 16,000 Hz, 16-bit and 4.4 to 6.05 s long", (name) => {
    const { format, seconds } = wavFormat(readFileSync(join(folder, name)));
    expect(format).toEqual({ tag: 1, channels: 1, rate: 16_000, bits: 16 });
    expect(seconds).toBeGreaterThanOrEqual(4.4);
    expect(seconds).toBeLessThanOrEqual(6.05);
  });

  it("records the generator and a matching SHA-256 digest of each file", () => {
    const provenance = JSON.parse(readFileSync(join(folder, "provenance.json"), "utf8"));
    expect(Object.keys(provenance.files).sort()).toEqual(names);
    for (const name of names) expect(provenance.files[name]).toBe(createHash("sha256").update(readFileSync(join(folder, name))).digest("hex"));
    expect(provenance.provider).toBe("espeak-ng");
    expect(provenance.commands.length).toBe(12);
  });
});
