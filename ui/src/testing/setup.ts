// Every front-end test starts from an empty page: rendered trees unmounted, the fake IPC removed,
// timers real again.
import { cleanup, configure } from "@testing-library/react";
import { afterEach, vi } from "vitest";

import "../shared/i18n";
import { uninstallFakeIpc } from "./fakeIpc";

// waitFor and the find queries are hang guards, not speed checks: a whole workspace rendered on a
// loaded two-core machine can take longer than their default second to settle.
configure({ asyncUtilTimeout: 10_000 });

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
