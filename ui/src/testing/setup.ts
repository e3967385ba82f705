// Every front-end test starts from an empty page: rendered trees unmounted, the fake IPC removed,
// timers real again.
import { cleanup, configure } from "@testing-library/react";
import { afterEach, vi } from "vitest";

import "../shared/i18n";
import { uninstallFakeIpc } from "./fakeIpc";

// waitFor and the find queries are hang guards, not speed checks: a whole workspace rendered on a
// loaded two-core machine can take longer than their default second to settle.
configure({ asyncUtilTimeout: 10_000 });

// Each test file has a page of its own (vite.config.ts): a page that a file before this one used
// means the files share their modules and state, and their results would depend on the order.
const pageMark = Symbol.for("kestro.testPage");
const page = globalThis as { [pageMark]?: boolean };
if (page[pageMark]) throw new Error("this test file shares its page with another: run the suite with at least two workers");
page[pageMark] = true;

afterEach(() => {
  cleanup();
  uninstallFakeIpc();
  // Spies first, then the clock: a spy on a faked timer function (requestAnimationFrame) would
  // otherwise put the fake back after the real one was restored.
  vi.restoreAllMocks();
  vi.useRealTimers();
  if (typeof document === "undefined") return;
  document.documentElement.className = "";
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.removeAttribute("style");
});
