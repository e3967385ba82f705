// The account watchers of the signed-in workspace around the upgrade dialog: the request handshake
// with the program, the payment check after a return from the payment page, the welcome after an
// activation and the reaction to exhausted credits.
import { useCallback, useEffect, useRef, useState } from "react";

import { recordAccessActivated, trackEvent } from "../../shared/analytics";
import { openProWindow } from "../../clients/accountSession";
import type { ProReason } from "../../shared/commands";
import { errorCode, invokeCommand, listen } from "../../shared/ipc";
import { useSignedInAccount } from "../signedInAccount";
import { useAccountActions } from "./accountActions";
import { ProDialog } from "./ProDialog";

export function ProDialogHost() {
  const account = useSignedInAccount();
  const { refresh } = useAccountActions();
  const userId = account.profile.user_id;
  const [reason, setReason] = useState<string | null>(null);
  const [paymentCheck, setPaymentCheck] = useState<string | null>(null);
  const live = useRef({ userId, shown: false, mounted: true, refresh });
  live.current = { ...live.current, userId, shown: reason !== null, refresh };

  const takeRequest = useCallback(() => {
    invokeCommand("take_pro_request").then(
      (request) => {
        if (!request || typeof request.owner !== "string" || !live.current.mounted) return;
        // The program writes the owner as lower-case UUID text.
        if (request.owner.toLowerCase() === live.current.userId.toLowerCase()) {
          setReason(request.reason);
          void live.current.refresh();
        } else if (!live.current.shown) {
          closed(true);
        }
      },
      (error: unknown) => console.error("Could not read PRO request", error),
    );
  }, []);

  useEffect(() => {
    live.current.mounted = true;
    let ended = false;
    const unlisten = listen("pro-requested", () => !ended && takeRequest());
    void unlisten.then(() => !ended && takeRequest(), (error: unknown) => console.error("Could not read PRO request", error));
    window.addEventListener("focus", takeRequest);
    return () => {
      ended = true;
      live.current.mounted = false;
      window.removeEventListener("focus", takeRequest);
      void unlisten.then((stop) => stop()).catch(() => {});
      if (live.current.shown) closed(false);
    };
  }, [takeRequest]);

  // A return from the payment page: look for the payment at once, one check at a time.
  useEffect(() => {
    let ended = false;
    let running = false;
    const unlisten = listen("billing-returned", async () => {
      if (ended || running) return;
      running = true;
      const owner = live.current.userId;
      setPaymentCheck(owner);
      trackEvent("billing_returned");
      try {
        await invokeCommand("account_open_billing", { owner, action: "restore" });
      } catch (error) {
        if (errorCode(error) !== "RATE_LIMITED") console.error("Payment check remains pending", error);
      }
      await live.current.refresh();
      running = false;
      if (!ended) setPaymentCheck(null);
    });
    return () => {
      ended = true;
      void unlisten.then((stop) => stop()).catch(() => {});
    };
  }, []);

  useActivationWelcome();
  useQuotaExhausted();

  if (reason === null) return null;
  return (
    <ProDialog
      reason={reason}
      checking={paymentCheck === userId}
      onClosed={() => {
        setReason(null);
        closed(live.current.mounted && live.current.userId === userId);
      }}
    />
  );
}

function closed(restore: boolean): void {
  invokeCommand("pro_dialog_closed", { restore }).catch((error: unknown) => console.error("Could not restore Settings", error));
}

/** A new PRO activation opens the welcome, once per activation in this mount. */
function useActivationWelcome(): void {
  const account = useSignedInAccount();
  const handled = useRef(new Set<string>());
  const userId = account.profile.user_id;
  const activation = account.entitlement?.tier === "pro" ? account.billing?.activation_id : null;
  useEffect(() => {
    if (typeof activation !== "string" || !activation) return;
    const key = `${userId}\n${activation}`;
    if (handled.current.has(key)) return;
    handled.current.add(key);
    recordAccessActivated(userId, activation);
    openProWindow(userId, "welcome").catch((error: unknown) => {
      handled.current.delete(key);
      console.error("Could not open PRO activation", error);
    });
  }, [userId, activation]);
}

/** Credits ran out during an action of a free account: the plans, once per reason and action. */
function useQuotaExhausted(): void {
  const account = useSignedInAccount();
  const { refresh } = useAccountActions();
  const current = useRef({ account, refresh });
  current.current = { account, refresh };
  useEffect(() => {
    const seen = new Set<string>();
    const handler = (event: Event) => {
      const detail = (event as CustomEvent<{ owner?: unknown; id?: unknown; reason?: unknown }>).detail ?? {};
      const { account, refresh } = current.current;
      if (detail.owner !== account.profile.user_id || account.entitlement?.tier !== "free") return;
      const reason: ProReason = detail.reason === "upgrade" || detail.reason === "welcome" ? detail.reason : "credits";
      const key = `${reason}\n${String(detail.id)}`;
      if (seen.has(key)) return;
      seen.add(key);
      void refresh();
      openProWindow(account.profile.user_id, reason).catch((error: unknown) => console.error("Could not open PRO plans", error));
    };
    window.addEventListener("kestro-quota-exhausted", handler);
    return () => window.removeEventListener("kestro-quota-exhausted", handler);
  }, []);
}
