import { act, fireEvent, screen } from "@testing-library/react";
import type { ComponentType } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import page from "../../index.html?raw";
import { installFakeIpc, snapshot } from "../testing/fakeIpc";
import { App } from "../workspace/App";
import type { ReportingClient } from "../shared/diagnostics";
import { BOOT_SPINNER_DELAY_MS, BOOT_WAITING_CLASS, NO_BACKDROP_FILTER_CLASS, type BootOptions, type Booted, bootWindow, renderingErrorHandler } from "./boot";
import { PageTheme } from "../shared/theme";
import type { ViewName } from "./views";

function windowIpc(label: string, theme = "dark") {
  const ipc = installFakeIpc(label);
  ipc.reply("load_settings_state", () => snapshot({ theme }));
  ipc.reply("present_workspace_window", () => true);
  ipc.reply("reveal_workspace_window", () => null);
  ipc.reply("present_auxiliary_window", () => null);
  ipc.reply("reveal_auxiliary_window", () => null);
  return ipc;
}

/** A view module whose load the test finishes (or fails) when it wants. */
function pendingView() {
  const requested: ViewName[] = [];
  let finish!: (view: ComponentType) => void;
  let fail!: (failure: unknown) => void;
  const loaded = new Promise<ComponentType>((resolve, reject) => {
    finish = resolve;
    fail = reject;
  });
  // A load the test fails before the boot asks for it is not an unhandled rejection.
  loaded.catch(() => {});
  const loadView = (view: ViewName) => {
    requested.push(view);
    return loaded;
  };
  return { requested, loadView, finish, fail };
}

// Windows booted by a test: their React roots are not Testing Library's, so its clean-up does not
// unmount them, so each boot is unmounted and removed after its test.
const booted: Array<{ container: HTMLElement; root: Promise<Booted | null> }> = [];

afterEach(async () => {
  for (const { container, root } of booted.splice(0)) {
    const mounted = await root;
    act(() => mounted?.root.unmount());
    container.remove();
  }
});

async function boot(search: string, loadView: (view: ViewName) => Promise<ComponentType>, options: Partial<BootOptions> = {}) {
  const container = document.createElement("div");
  document.body.append(container);
  const booting = bootWindow({
    search,
    container,
    loadView,
    theme: new PageTheme(document.documentElement, null),
    installGuards: () => {},
    startDiagnostics: async () => null,
    loadTranslations: async () => {},
    ...options,
  });
  booted.push({ container, root: booting.catch(() => null) });
  return { container, booted: booting };
}

describe("booting a window", () => {
  it("presents the workspace once its theme is applied, while the view module still loads; the view presents again", async () => {
    const ipc = windowIpc("main");
    ipc.reply("account_deletion_status", () => null);
    ipc.reply("set_workspace_menu_authenticated", () => null);
    let themeAtPresent: string | undefined;
    let startedAtPresent: string[] = [];
    const started: string[] = [];
    ipc.reply("present_workspace_window", () => {
      themeAtPresent = document.documentElement.dataset.theme;
      startedAtPresent = [...started];
      return true;
    });
    const view = pendingView();
    const { booted } = await boot("", (name) => {
      started.push(`view ${name}`);
      return view.loadView(name);
    }, {
      startDiagnostics: async () => {
        started.push("diagnostics");
        return null;
      },
      recordWindowOpened: (name) => void started.push(`opened ${name}`),
    });
    await vi.waitFor(() => expect(ipc.commands()).toContain("reveal_workspace_window"));
    expect(view.requested).toEqual(["main"]);
    expect(themeAtPresent).toBe("dark");
    expect(ipc.commands()[0]).toBe("load_settings_state");
    // The first frame waits for none of them: they start once it has been drawn.
    expect(startedAtPresent).toEqual([]);
    expect(started).toEqual(["diagnostics", "opened main", "view main"]);

    // The workspace view presents again; the program answers true only for the first present.
    await act(async () => {
      view.finish(App);
      await booted;
    });
    expect(await screen.findByRole("heading", { name: "Welcome to Kestro" })).toBeTruthy();
    await vi.waitFor(() => expect(ipc.commands().filter((name) => name === "reveal_workspace_window")).toHaveLength(2));
  });

  it("shows the window-error screen for a view module that cannot load, and still presents the workspace", async () => {
    const ipc = windowIpc("main");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const view = pendingView();
    const { booted } = await boot("?view=About", view.loadView);
    await act(async () => {
      view.fail(new TypeError("Importing a module script failed."));
      await booted;
    });
    const screenElement = await screen.findByRole("alert");
    expect(screenElement.textContent).toContain("This window encountered an error. Reload it to continue.");
    expect(screen.getByRole("button", { name: "Reload window" })).toBeTruthy();
    await vi.waitFor(() => expect(ipc.commands().filter((name) => name === "reveal_workspace_window")).toHaveLength(2));
  });

  it.each([
    ["the workspace", "", true],
    ["Settings", "?view=settings", false],
  ])("turns the placeholder's spinner in %s only once the view is late after the first frame", async (_name, search, turns) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const ipc = windowIpc(search ? "settings" : "main");
      const placeholder = new DOMParser().parseFromString(page, "text/html").querySelector("#root")!.innerHTML;
      const view = pendingView();
      const { container } = await boot(search, view.loadView);
      container.innerHTML = placeholder;
      const waiting = () => container.querySelector("main.boot-placeholder")!.classList.contains(BOOT_WAITING_CLASS);
      // Waited for frame by frame: waitFor would move the faked timers on.
      const reached = async (done: () => boolean) => {
        for (let frame = 0; frame < 200 && !done(); frame += 1) await new Promise((resolve) => requestAnimationFrame(resolve));
        expect(done()).toBe(true);
      };
      if (turns) await reached(() => ipc.commands().includes("reveal_workspace_window"));
      await reached(() => view.requested.length === 1);
      expect(waiting()).toBe(false);
      act(() => void vi.advanceTimersByTime(BOOT_SPINNER_DELAY_MS - 1));
      expect(waiting()).toBe(false);
      act(() => void vi.advanceTimersByTime(1));
      expect(waiting()).toBe(turns);
      await act(async () => view.finish(() => <p>view</p>));
      expect(container.querySelector("main.boot-placeholder")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("lets the page's placeholder move the window until the view replaces it", async () => {
    const ipc = windowIpc("main");
    ipc.handle("plugin:window|start_dragging", () => null);
    const placeholder = new DOMParser().parseFromString(page, "text/html").querySelector("#root")!.innerHTML;
    const view = pendingView();
    const { container } = await boot("", view.loadView);
    container.innerHTML = placeholder;
    try {
      fireEvent.mouseDown(container.querySelector("main.boot-placeholder")!, { button: 0, detail: 1 });
      await vi.waitFor(() => expect(ipc.commands()).toContain("plugin:window|start_dragging"));
    } finally {
      await act(async () => view.finish(() => <p>workspace</p>));
    }
  });

  it("leaves the Settings window's presentation to its view", async () => {
    const ipc = windowIpc("settings", "light");
    const view = pendingView();
    const { booted } = await boot("?view=settings", view.loadView);
    await act(async () => {
      view.finish(() => <p>settings</p>);
      await booted;
    });
    expect(view.requested).toEqual(["settings"]);
    expect(screen.getByText("settings")).toBeTruthy();
    expect(ipc.commands()).not.toContain("present_workspace_window");
  });
});

describe("painting without backdrop filters", () => {
  afterEach(() => document.documentElement.classList.remove(NO_BACKDROP_FILTER_CLASS));

  it.each([
    ["the engine paints them", true, false],
    ["the engine leaves them out", false, true],
    ["the program does not say", undefined, false],
  ])("marks the document for opaque menus and dialogs only where %s", async (_case, painted, marked) => {
    windowIpc("settings", "light");
    const bridge = (globalThis as { __KESTRO__?: { backdropFilters?: boolean } }).__KESTRO__;
    if (bridge && painted !== undefined) bridge.backdropFilters = painted;
    const view = pendingView();
    const { booted } = await boot("?view=settings", view.loadView);
    await act(async () => {
      view.finish(() => <p>settings</p>);
      await booted;
    });
    expect(document.documentElement.classList.contains(NO_BACKDROP_FILTER_CLASS)).toBe(marked);
  });
});

describe("the boot's hooks", () => {
  it("records the workspace's restores from the tray, a second launch or the dock, and presents after subscribing", async () => {
    const ipc = windowIpc("main");
    const track = vi.fn();
    const view = pendingView();
    const { booted } = await boot("", view.loadView, { trackEvent: track });
    await vi.waitFor(() => expect(ipc.commands()).toContain("reveal_workspace_window"));
    await act(async () => {
      view.finish(() => <p>workspace</p>);
      await booted;
    });
    expect(ipc.commands().indexOf("plugin:event|listen")).toBeLessThan(ipc.commands().indexOf("present_workspace_window"));
    for (const source of ["tray", "menu", "second_launch", "dock"]) ipc.send("workspace-restored", source);
    expect(track.mock.calls.filter(([event]) => event === "window_restored")).toEqual([
      ["window_restored", { source: "tray" }],
      ["window_restored", { source: "second_launch" }],
      ["window_restored", { source: "dock" }],
    ]);
  });

  it("records the window's opening and renders although translations and diagnostics failed", async () => {
    windowIpc("about");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const opened = vi.fn();
    const view = pendingView();
    const { booted } = await boot("?view=about", view.loadView, {
      recordWindowOpened: opened,
      loadTranslations: async () => {
        throw new Error("no locale");
      },
      startDiagnostics: async () => {
        throw "telemetry_configuration failed";
      },
    });
    await act(async () => {
      view.finish(() => <p>about</p>);
      await booted;
    });
    expect(screen.getByText("about")).toBeTruthy();
    expect(opened).toHaveBeenCalledWith("about");
    expect(logged.mock.calls.map(([message]) => message)).toEqual(
      expect.arrayContaining(["Could not load translations", "Could not initialize diagnostics"]),
    );
  });
});

describe("rendering errors", () => {
  function client() {
    const received: unknown[] = [];
    const running = { renderingError: (error: unknown) => received.push(error) } as unknown as ReportingClient;
    return { received, running };
  }

  it("keeps the first 20 until reporting runs, then hands them over in order; later ones go straight", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let start!: (running: ReportingClient | null) => void;
    const handle = renderingErrorHandler(new Promise((resolve) => (start = resolve)));
    for (let i = 0; i < 25; i += 1) handle(new Error(`e${i}`));
    const { received, running } = client();
    start(running);
    await Promise.resolve();
    handle(new Error("later"));
    expect(received.map((error) => (error as Error).message)).toEqual([...Array.from({ length: 20 }, (_, i) => `e${i}`), "later"]);
  });

  it("drops the kept errors when reporting is disabled", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    let start!: (running: ReportingClient | null) => void;
    const handle = renderingErrorHandler(new Promise((resolve) => (start = resolve)));
    handle(new Error("early"));
    start(null);
    await Promise.resolve();
    handle(new Error("late"));
    expect(logged.mock.calls.map(([, error]) => (error as Error).message)).toEqual(["early", "late"]);
  });
});
