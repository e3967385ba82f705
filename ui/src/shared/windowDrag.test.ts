import { afterEach, describe, expect, it } from "vitest";

import { installFakeIpc } from "../testing/fakeIpc";
import { installDragRegions } from "./windowDrag";

function page(): { doc: Document; region: HTMLElement; child: HTMLButtonElement } {
  const doc = document.implementation.createHTMLDocument("page");
  const region = doc.createElement("header");
  region.setAttribute("data-drag-region", "");
  const child = doc.createElement("button");
  region.append(child);
  doc.body.append(region);
  return { doc, region, child };
}

function press(target: Element, init: MouseEventInit): boolean {
  return target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, ...init }));
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
}

describe("drag regions", () => {
  afterEach(() => document.body.replaceChildren());

  it("move the window on a single primary press on the region itself, and only then", async () => {
    const ipc = installFakeIpc("settings");
    ipc.handle("plugin:window|start_dragging", () => null);
    const { doc, region, child } = page();
    installDragRegions(doc);
    installDragRegions(doc);

    expect(press(region, { button: 0, detail: 1 })).toBe(false);
    await settle();
    expect(ipc.commands()).toEqual(["plugin:window|start_dragging"]);

    const ignored: [Element, MouseEventInit][] = [
      [child, { button: 0, detail: 1 }], // a button inside the region keeps its press
      [region, { button: 0, detail: 2 }], // the second press of a double click
      [region, { button: 2, detail: 1 }], // the secondary button
      [doc.body, { button: 0, detail: 1 }], // outside any region
    ];
    for (const [target, init] of ignored) expect(press(target, init)).toBe(true);
    await settle();
    expect(ipc.commands()).toEqual(["plugin:window|start_dragging"]);
  });
});
