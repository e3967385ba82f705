// The listen demo's panels: the note area while the demo is being prepared, the question's audio
// with its buttons inside the note, and the "Demo unavailable" dialog.
import { useTranslation } from "react-i18next";

import { AppButton } from "../../controls/AppButton";
import { ConfirmDialog } from "../../controls/ConfirmDialog";
import { errorMessage } from "../../shared/failures";
import type { DemoView, ListenDemoController, ListenDemoState } from "./listenDemoController";

interface PanelProps {
  demo: ListenDemoController;
  state: ListenDemoState;
  view: DemoView;
}

export function DemoPreparing({ demo, state, view, owner, projectId }: PanelProps & { owner: string; projectId: string }) {
  const { t } = useTranslation();
  return (
    <section className="listen-demo-preparing">
      <span className="workspace-note-mode-badge">{t("listenDemo.badge")}</span>
      {state.error ? (
        <>
          <p role="alert">{errorMessage(state.error, t)}</p>
          <AppButton variant="primary" size="sm" disabled={view.limitReached} onClick={() => void demo.start(owner || null, projectId)}>
            {t("listenDemo.start")}
          </AppButton>
        </>
      ) : (
        <p role="status">{t("listenDemo.preparing")}</p>
      )}
    </section>
  );
}

export function DemoPanel({ demo, state, view }: PanelProps) {
  const { t } = useTranslation();
  const current = view.current!;
  const error = state.error ?? view.sessionError;
  const retryOffered = !!view.sessionError || (!!state.error && !state.playbackBlocked);
  const panelNeeded = !!error || view.canAdvance || retryOffered || state.playbackBlocked;
  return (
    <>
      <audio
        key={current.id}
        ref={(element) => {
          demo.attachAudio(element);
          return () => demo.attachAudio(null);
        }}
        preload="auto"
        src={`data:audio/wav;base64,${current.audio_base64}`}
        onEnded={() => void demo.ended()}
      />
      {panelNeeded && (
        <div className="listen-demo-session">
          {error && <p role="alert">{errorMessage(error, t)}</p>}
          {view.canAdvance && (
            <AppButton variant="primary" size="sm" onClick={() => void demo.nextQuestion()}>
              {t("listenDemo.next")}
            </AppButton>
          )}
          {retryOffered && (
            <AppButton size="sm" disabled={state.retrying || view.limitReached} onClick={() => void demo.retry()}>
              {t("listenDemo.retry")}
            </AppButton>
          )}
          {state.playbackBlocked && (
            <AppButton size="sm" onClick={() => demo.play()}>
              {t("listenDemo.play")}
            </AppButton>
          )}
        </div>
      )}
    </>
  );
}

export function DemoNoticeDialog({ notice, onClose }: { notice: string; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <ConfirmDialog
      analyticsId="demo_unavailable"
      title={t("listenDemo.unavailableTitle")}
      description={errorMessage(notice, t)}
      confirmLabel={t("listenDemo.close")}
      onConfirm={onClose}
      onCancel={onClose}
    />
  );
}
