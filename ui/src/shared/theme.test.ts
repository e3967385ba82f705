import { describe, expect, it } from "vitest";

import { installFakeIpc, snapshot } from "../testing/fakeIpc";
import { PageTheme, resolveTheme, themeSetting } from "./theme";

/** A colour-scheme preference the test switches. */
class FakeMedia extends EventTarget {
  matches = false;
  switchTo(dark: boolean): void {
    this.matches = dark;
    this.dispatchEvent(new Event("change"));
  }
}

function page(theme: string | null) {
  const ipc = installFakeIpc("main");
  ipc.reply("load_settings_state", () => {
    if (theme === null) throw "could not read settings";
    return snapshot({ theme });
  });
  const media = new FakeMedia();
  const pageTheme = new PageTheme(document.documentElement, media as unknown as MediaQueryList);
  const shown = () => {
    const root = document.documentElement;
    const dark = root.classList.contains("dark");
    expect(root.dataset.theme).toBe(dark ? "dark" : "light");
    expect(root.style.colorScheme).toBe(root.dataset.theme);
    return root.dataset.theme;
  };
  return { ipc, media, pageTheme, shown };
}

describe("theme resolution", () => {
  it("takes the override, else the setting, else the system", () => {
    const cases = [
      [null, "system", false, "light"],
      [null, "system", true, "dark"],
      [null, "light", true, "light"],
      [null, "dark", false, "dark"],
      ["light", "dark", true, "light"],
      ["dark", "light", false, "dark"],
    ] as const;
    for (const [override, setting, systemDark, resolved] of cases) {
      expect(resolveTheme(override, setting, systemDark), `${override} ${setting} ${systemDark}`).toBe(resolved);
    }
    expect(themeSetting(snapshot({ theme: "sepia" }))).toBe("system");
    expect(themeSetting(snapshot({}))).toBe("system");
  });
});

describe("the page theme", () => {
  it("follows the system only while the setting is system", async () => {
    const { ipc, media, pageTheme, shown } = page("system");
    await pageTheme.setup();
    expect(shown()).toBe("light");
    media.switchTo(true);
    expect(shown()).toBe("dark");

    ipc.send("settings-changed", snapshot({ theme: "light" }, 2));
    expect(shown()).toBe("light");
    media.switchTo(false);
    media.switchTo(true);
    expect(shown()).toBe("light");
  });

  it("takes the setting from each of the three settings events", async () => {
    const { ipc, pageTheme, shown } = page("light");
    await pageTheme.setup();
    expect(shown()).toBe("light");
    ipc.send("settings-changed", snapshot({ theme: "dark" }));
    expect(shown()).toBe("dark");
    ipc.send("settings-reset", snapshot({ theme: "light" }));
    expect(shown()).toBe("light");
    ipc.send("settings-preview-changed", { settings: snapshot({ theme: "dark" }), patch: {}, sourceId: "other" });
    expect(shown()).toBe("dark");
  });

  it("keeps an override across settings changes until it is cleared", async () => {
    const { ipc, pageTheme, shown } = page("light");
    await pageTheme.setup();
    pageTheme.setOverride("dark");
    expect(shown()).toBe("dark");
    ipc.send("settings-changed", snapshot({ theme: "light" }));
    expect(shown()).toBe("dark");
    pageTheme.setOverride(null);
    expect(shown()).toBe("light");
  });

  it("counts an unreadable setting as system and sets up once", async () => {
    const { ipc, media, pageTheme, shown } = page(null);
    media.matches = true;
    const first = pageTheme.setup();
    expect(pageTheme.setup()).toBe(first);
    await first;
    expect(shown()).toBe("dark");
    expect(ipc.commands().filter((name) => name === "load_settings_state")).toHaveLength(1);
    expect(ipc.listeners("settings-changed")).toBe(1);
  });
});
