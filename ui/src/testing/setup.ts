// Every front-end test starts from an empty page: rendered trees unmounted, the fake IPC removed,
// timers real again.
import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";

import "../shared/i18n";
import { uninstallFakeIpc } from "./fakeIpc";

afterEach(() => {
  cleanup();
  uninstallFakeIpc();
  vi.useRealTimers();
  vi.restoreAllMocks();
  if (typeof document === "undefined") return;
  document.documentElement.className = "";
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.removeAttribute("style");
});
