// The account deletion in progress: read at mount, on window focus and after every account
// change, one read at a time (a read asked for meanwhile runs once more afterwards), and again
// every 5 s while a deletion is unfinished or the last read failed.
import { useCallback, useEffect, useRef, useState } from "react";

import { toastMessageFromError } from "../../controls/modeToast";
import { invokeCommand, listen } from "../../shared/ipc";

export const DELETION_POLL_MS = 5000;

export interface DeletionStatus {
  id?: string;
  phase?: string | null;
  error_code?: string | null;
}

export interface AccountDeletion {
  status: DeletionStatus | null;
  loading: boolean;
  error: string | null;
  /** A read confirmed that no deletion is in progress. */
  noReceiptConfirmed: boolean;
  dismiss: () => Promise<void>;
  refresh: () => void;
}

export function useAccountDeletion(): AccountDeletion {
  const [status, setStatus] = useState<DeletionStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [noReceiptConfirmed, setNoReceiptConfirmed] = useState(false);
  const running = useRef(false);
  const again = useRef(false);
  const changedDuringRead = useRef(false);
  const live = useRef(true);
  const poll = useRef<ReturnType<typeof setTimeout> | null>(null);

  const refresh = useCallback(() => {
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    changedDuringRead.current = false;
    if (poll.current !== null) clearTimeout(poll.current);
    poll.current = null;
    let keepPolling = false;
    invokeCommand("account_deletion_status")
      .then(
        (reply) => {
          if (!live.current) return;
          const next = reply ?? null;
          setStatus(next);
          setError(null);
          if (next === null && !changedDuringRead.current) setNoReceiptConfirmed(true);
          keepPolling = next !== null && next.phase !== "completed";
        },
        (failure: unknown) => {
          if (!live.current) return;
          setError(toastMessageFromError(failure, ""));
          keepPolling = true;
        },
      )
      .finally(() => {
        running.current = false;
        if (!live.current) return;
        setLoading(false);
        if (again.current) {
          again.current = false;
          refresh();
        } else if (keepPolling) {
          poll.current = setTimeout(refresh, DELETION_POLL_MS);
        }
      });
  }, []);

  useEffect(() => {
    live.current = true;
    refresh();
    window.addEventListener("focus", refresh);
    const unlisten = listen("account-changed", () => {
      changedDuringRead.current = true;
      setNoReceiptConfirmed(false);
      refresh();
    });
    return () => {
      live.current = false;
      window.removeEventListener("focus", refresh);
      if (poll.current !== null) clearTimeout(poll.current);
      void unlisten.then((stop) => stop()).catch(() => {});
    };
  }, [refresh]);

  const dismiss = useCallback(async () => {
    try {
      await invokeCommand("account_dismiss_deletion");
    } catch (failure) {
      if (live.current) setError(toastMessageFromError(failure, ""));
      return;
    }
    refresh();
  }, [refresh]);

  return { status, loading, error, noReceiptConfirmed, dismiss, refresh };
}
