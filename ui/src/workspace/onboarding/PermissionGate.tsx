// The permission gate of a deferred walkthrough: the first capture or Listen that needs a
// permission not yet confirmed checks it and, when it is missing, asks for it in a dialog; once
// given, the waiting action resumes. A failing check never blocks the action.
import { useCallback, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { ConfirmDialog } from "../../controls/ConfirmDialog";
import { invokeCommand } from "../../shared/ipc";
import { PermissionList } from "../../settings/PermissionList";
import { permissionGiven, permissionsGiven, usePermissionSetup, type PermissionName } from "../../settings/permissionSetup";

export const PERMISSION_CHECK_FAILED = "Could not check permissions";
export const FINISH_SETUP_FAILED = "Could not finish setup";

interface Prompt {
  permission: PermissionName;
  resume: (() => void) | null;
}

export interface PermissionGate {
  allowed: (permission: PermissionName) => boolean;
  check: (permission: PermissionName, resume: () => void) => void;
  offer: (permission: PermissionName) => void;
  dialog: ReactNode;
}

export function usePermissionGate(enabled: boolean, finishSetup: () => Promise<unknown>): PermissionGate {
  // The allowed set lives in a ref, changed at once: an action resumed right after a permission is
  // allowed asks the gate again before the page renders, and must find it allowed. The state only
  // renders the change.
  const allowedNow = useRef<ReadonlySet<PermissionName>>(new Set());
  const [allowedSet, setAllowed] = useState(allowedNow.current);
  const [queue, setQueue] = useState<Prompt[]>([]);
  const checking = useRef(new Set<PermissionName>());

  const setAllowedNow = useCallback((next: ReadonlySet<PermissionName>) => {
    allowedNow.current = next;
    setAllowed(next);
  }, []);
  const allow = useCallback(
    (permissions: PermissionName[]) => setAllowedNow(new Set([...allowedNow.current, ...permissions])),
    [setAllowedNow],
  );
  const enqueue = useCallback((prompt: Prompt) => {
    setQueue((current) => (current.some((queued) => queued.permission === prompt.permission) ? current : [...current, prompt]));
  }, []);

  // A new function whenever the set changes, so that what renders from it renders again; the
  // answer comes from the ref.
  const allowed = useCallback(
    (permission: PermissionName) => !enabled || allowedNow.current.has(permission),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [enabled, allowedSet],
  );

  const check = useCallback(
    (permission: PermissionName, resume: () => void) => {
      if (checking.current.has(permission)) return;
      checking.current.add(permission);
      invokeCommand("onboarding_permissions")
        .then(
          (states) => {
            if (permissionGiven(permission, states?.[permission])) {
              allow([permission]);
              resume();
            } else {
              enqueue({ permission, resume });
            }
          },
          (error) => {
            console.error(PERMISSION_CHECK_FAILED, error);
            allow([permission]);
            resume();
          },
        )
        .finally(() => checking.current.delete(permission));
    },
    [allow, enqueue],
  );

  const offer = useCallback(
    (permission: PermissionName) => {
      const next = new Set(allowedNow.current);
      next.delete(permission);
      setAllowedNow(next);
      enqueue({ permission, resume: null });
    },
    [enqueue, setAllowedNow],
  );

  const prompt = queue[0] ?? null;
  const resolve = (both: boolean) => {
    const resolved = both ? queue : queue.slice(0, 1);
    setQueue((current) => current.filter((queued) => !resolved.includes(queued)));
    allow(resolved.map((entry) => entry.permission));
    if (both && enabled) finishSetup().catch((error) => console.error(FINISH_SETUP_FAILED, error));
    for (const entry of resolved) entry.resume?.();
  };
  const dialog = prompt ? (
    <PermissionPrompt
      key={prompt.permission}
      permission={prompt.permission}
      onDrop={() => setQueue((current) => current.filter((queued) => queued !== prompt))}
      onContinue={resolve}
    />
  ) : null;
  return { allowed, check, offer, dialog };
}

function PermissionPrompt({ permission, onDrop, onContinue }: { permission: PermissionName; onDrop: () => void; onContinue: (both: boolean) => void }) {
  const { t } = useTranslation();
  const setup = usePermissionSetup(true);
  const known = setup.permissions !== null && !setup.checkingPermissions;
  const given = known && permissionGiven(permission, setup.permissions?.[permission]);
  return (
    <ConfirmDialog
      analyticsId="permissions"
      title={t("onboarding.gate.title")}
      description={t(`onboarding.gate.${permission}`)}
      error={setup.error}
      cancelLabel={t("onboarding.gate.notNow")}
      confirmLabel={t("onboarding.gate.continue")}
      confirmDisabled={!given}
      isBusy={setup.busy !== null}
      onCancel={onDrop}
      onConfirm={() => onContinue(permissionsGiven(setup.permissions))}
    >
      <PermissionList setup={setup} />
    </ConfirmDialog>
  );
}
