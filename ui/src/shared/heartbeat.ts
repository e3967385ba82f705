// The page's proof of life for the hang watchdog: a heartbeat at start, at every change of the
// page's visibility, every 5 s while the page is visible, and at once when the program probes. A
// tick that fires more than 2 s late, and a script task of 1 s or more, leave a breadcrumb.

export const HEARTBEAT_INTERVAL_MS = 5000;
export const LATE_TICK_MS = 2000;
export const LONG_TASK_MS = 1000;

export interface PageBreadcrumb {
  category: string;
  message?: string;
  level: "info" | "warning" | "error";
  data?: Record<string, unknown>;
}

export interface HeartbeatHost {
  /** Sends one heartbeat (`telemetry_heartbeat` {visible}); failures are the host's to ignore. */
  beat(visible: boolean): void;
  breadcrumb(crumb: PageBreadcrumb): void;
  /** Milliseconds of a monotonic clock. */
  now(): number;
  document: Document;
}

/** Starts the heartbeat; returns the operation that stops it. */
export function startHeartbeat(host: HeartbeatHost): () => void {
  const { document } = host;
  let timer: ReturnType<typeof setInterval> | null = null;
  let last = 0;

  const visible = () => document.visibilityState === "visible";
  const tick = () => {
    const now = host.now();
    const delayMs = Math.round(now - last - HEARTBEAT_INTERVAL_MS);
    last = now;
    if (delayMs > LATE_TICK_MS) {
      host.breadcrumb({
        category: "telemetry.heartbeat",
        message: "Heartbeat timer fired late",
        level: "warning",
        data: { delayMs, visibility: document.visibilityState },
      });
    }
    host.beat(visible());
  };
  const follow = () => {
    host.beat(visible());
    if (visible() && timer === null) {
      last = host.now();
      timer = setInterval(tick, HEARTBEAT_INTERVAL_MS);
    } else if (!visible() && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };

  follow();
  document.addEventListener("visibilitychange", follow);
  return () => {
    document.removeEventListener("visibilitychange", follow);
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
}

type LongTaskObserver = new (callback: (list: { getEntries(): { duration: number }[] }) => void) => {
  observe(options: { type: string; buffered?: boolean }): void;
  disconnect(): void;
};

/** Leaves a breadcrumb for each script task of at least 1 s, where the page reports long tasks;
 * returns the operation that stops watching. */
export function watchLongTasks(
  breadcrumb: (crumb: PageBreadcrumb) => void,
  Observer: LongTaskObserver | undefined = (globalThis as { PerformanceObserver?: LongTaskObserver }).PerformanceObserver,
): () => void {
  if (!Observer) return () => {};
  const observer = new Observer((list) => {
    for (const entry of list.getEntries()) {
      if (entry.duration < LONG_TASK_MS) continue;
      breadcrumb({
        category: "telemetry.long_task",
        message: "Page script ran a long task",
        level: "warning",
        data: { durationMs: Math.round(entry.duration) },
      });
    }
  });
  try {
    observer.observe({ type: "longtask", buffered: false });
  } catch {
    // This engine does not report long tasks.
    return () => {};
  }
  return () => observer.disconnect();
}
