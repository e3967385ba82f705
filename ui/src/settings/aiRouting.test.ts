import { describe, expect, it } from "vitest";

import { groupProfile, offeredProfiles, profileLabel, readRoutingDocument, reasoningTwin, type RoutingGroup } from "./aiRouting";

const profile = (id: string, model: string, reasoning: boolean | null, extra: Record<string, unknown> = {}) => ({
  id,
  provider: "groq",
  model,
  endpoint: "chat",
  routing: null,
  reasoning,
  max_input_bytes: 1000,
  max_output_tokens: 500,
  timeout_seconds: 30,
  ...extra,
});

const catalog = readRoutingDocument({
  catalog: [
    profile("fast", "m1", false),
    profile("deep", "m1", true),
    profile("long", "m1", null, { max_output_tokens: 9000 }),
    profile("auto", "m2", true, { routing: "balanced" }),
    { id: "" },
  ],
}).catalog;

describe("the routing document", () => {
  it("reads any JSON value, keeping only what it can show", () => {
    for (const value of [null, [], "x", { editable: "yes", revision: -0.5, catalog: {}, groups: [{ kinds: ["a"] }] }]) {
      expect(readRoutingDocument(value)).toMatchObject({ editable: false, catalog: [], groups: [], workflowLast: null });
    }
    expect(catalog.map((entry) => entry.id)).toEqual(["fast", "deep", "long", "auto"]);
  });

  it.each<[string, Partial<RoutingGroup>, string | null]>([
    ["one profile for every kind", { kinds: ["screen", "text"], routes: [{ attempt: 1, profileId: "fast", provider: "groq", kind: null }, { attempt: 2, profileId: "deep", provider: "groq", kind: null }] }, "fast"],
    ["two first attempts with different profiles", { kinds: ["a", "b"], routes: [{ attempt: 1, profileId: "fast", provider: "groq", kind: "a" }, { attempt: 1, profileId: "deep", provider: "groq", kind: "b" }] }, null],
    ["a kind without a first attempt", { kinds: ["a", "b"], routes: [{ attempt: 1, profileId: "fast", provider: "groq", kind: "a" }] }, null],
    ["no first attempt at all", { kinds: [], routes: [{ attempt: 2, profileId: "fast", provider: "groq", kind: null }] }, null],
  ])("a group is set to one profile: %s", (_, group, expected) => {
    expect(groupProfile({ id: "g", kinds: [], routes: [], ...group })).toBe(expected);
  });

  it("offers each pair of reasoning twins once, and names profiles so that those of one model differ", () => {
    expect(reasoningTwin(catalog[0], catalog)?.id).toBe("deep");
    expect(reasoningTwin(catalog[1], catalog)?.id).toBe("fast");
    expect(reasoningTwin(catalog[2], catalog)).toBeNull();
    const offered = offeredProfiles(catalog, "groq");
    expect(offered.map((entry) => entry.id)).toEqual(["fast", "long", "auto"]);
    expect(offered.map((entry) => profileLabel(entry, offered))).toEqual([
      "m1 · chat · 500 output tokens",
      "m1 · chat · 9000 output tokens",
      "m2 · Auto (balanced)",
    ]);
  });
});
