import { afterEach, expect, it } from "vitest";

import { FakeNative } from "./framework/fake";
import { startPage } from "./page";

let native: FakeNative | null = null;

afterEach(() => {
  native?.uninstall();
  native = null;
  document.body.innerHTML = "";
});

function page(label: string): FakeNative {
  document.body.innerHTML = '<p id="summary"></p>';
  native = new FakeNative(label).install();
  native.handle("present_workspace_window", () => true);
  native.handle("reveal_workspace_window", () => null);
  return native;
}

it("presents the workspace once it has drawn and reveals it afterwards", async () => {
  const fake = page("main");
  await startPage("");
  expect(fake.calls.map((call) => call.command)).toEqual(["present_workspace_window", "reveal_workspace_window"]);
  expect(document.getElementById("summary")?.textContent).toContain("not built yet");
});

it("leaves the handshake to the workspace window", async () => {
  const cases: [string, string][] = [
    ["settings", "?view=settings"],
    ["about", "?view=about"],
    // A window that is not the workspace showing the workspace view does not present it.
    ["settings", ""],
  ];
  for (const [label, search] of cases) {
    const fake = page(label);
    await startPage(search);
    expect(fake.calls, `${label} ${search}`).toEqual([]);
    fake.uninstall();
    native = null;
  }
});

it("keeps the page up when the presentation fails", async () => {
  const fake = page("main");
  fake.handle("present_workspace_window", () => {
    throw "only the workspace can signal its first render";
  });
  await startPage("");
  expect(fake.calls.map((call) => call.command)).toEqual(["present_workspace_window"]);
});
