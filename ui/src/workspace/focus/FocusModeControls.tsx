// The Focus Mode controls in the toolbar: the Stealth toggle, the Focus Mode settings (while the
// mode is on) and the button that enters or leaves the mode.
import { Popover } from "@base-ui/react/popover";
import { Slider } from "@base-ui/react/slider";
import { Eye, EyeOff, Minimize2, Settings2, SquareDashed } from "lucide-react";
import { useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";

import { focusModeAppearanceDefaults, type SettingsDocument } from "../../clients/settingsDocument";
import { SettingsToggle } from "../../controls/SettingsToggle";
import { Tooltip } from "../../controls/Tooltip";
import { formatAccelerator } from "../../settings/accelerators";
import { pinErrorText as pinErrorTextOf, togglePin } from "../actions";
import type { FocusModeController } from "./useFocusMode";
import "./focus.css";

type Update = (change: (current: SettingsDocument) => SettingsDocument) => void;

export interface FocusModeControlsProps {
  focus: Pick<FocusModeController, "active" | "busy" | "toggle" | "surfaceRef">;
  stealth: { stealth: boolean; toggle: () => void };
  settings: SettingsDocument;
  updateSettings: Update;
  /** Whether the Background blur switch is offered. */
  blurOffered: boolean;
}

export function FocusModeControls({ focus, stealth, settings, updateSettings, blurOffered }: FocusModeControlsProps) {
  const { t } = useTranslation();
  const stealthLabel = t(stealth.stealth ? "focusMode.stealthOn" : "focusMode.stealthOff");
  const label = t(focus.active ? "focusMode.exit" : "focusMode.enter");
  const shortcut = settings.shortcuts.toggleFocusMode;
  const tooltip = shortcut ? `${label} (${formatAccelerator(shortcut, "", t("settings.shortcuts.space"))})` : label;
  return (
    <div className="workspace-focus-controls">
      <Tooltip
        label={stealthLabel}
        trigger={
          <button
            type="button"
            className={stealth.stealth ? "workspace-stealth-toggle is-active" : "workspace-stealth-toggle"}
            aria-label={stealthLabel}
            aria-pressed={stealth.stealth}
            onClick={stealth.toggle}
          >
            {stealth.stealth ? <EyeOff size={14} aria-hidden="true" /> : <Eye size={14} aria-hidden="true" />}
          </button>
        }
      />
      {focus.active && <FocusModeSettings surfaceRef={focus.surfaceRef} settings={settings} updateSettings={updateSettings} blurOffered={blurOffered} />}
      <Tooltip
        label={tooltip}
        trigger={
          <button type="button" className="workspace-focus-toggle" aria-label={label} aria-pressed={focus.active} disabled={focus.busy} onClick={() => void focus.toggle()}>
            {focus.active ? <Minimize2 size={14} aria-hidden="true" /> : <SquareDashed size={14} aria-hidden="true" />}
          </button>
        }
      />
    </div>
  );
}

const PREVIEW_VARIABLE = "--focus-preview-opacity";

function FocusModeSettings({
  surfaceRef,
  settings,
  updateSettings,
  blurOffered,
}: {
  surfaceRef: RefObject<HTMLElement | null>;
  settings: SettingsDocument;
  updateSettings: Update;
  blurOffered: boolean;
}) {
  const { t } = useTranslation();
  const [dragged, setDragged] = useState<number | null>(null);
  const transparency = dragged ?? settings.focusMode.transparency;
  const setFocus = (values: Partial<SettingsDocument["focusMode"]>) =>
    updateSettings((current) => ({ ...current, focusMode: { ...current.focusMode, ...values } }));
  const pinErrorText = pinErrorTextOf(t);

  const reset = () => {
    setFocus({ ...focusModeAppearanceDefaults });
    setDragged(null);
    surfaceRef.current?.style.removeProperty(PREVIEW_VARIABLE);
    if (settings.rezadovi.workspacePinned) void togglePin(pinErrorText);
  };

  return (
    <Popover.Root>
      <Tooltip
        label={t("focusMode.settings")}
        trigger={
          <Popover.Trigger className="workspace-focus-settings" aria-label={t("focusMode.settings")}>
            <Settings2 size={14} aria-hidden="true" />
          </Popover.Trigger>
        }
      />
      <Popover.Portal>
        <Popover.Positioner className="focus-mode-positioner" side="bottom" align="end" sideOffset={6}>
          <Popover.Popup className="focus-mode-popover">
            <header>
              <Popover.Title render={<h2 />}>{t("focusMode.title")}</Popover.Title>
              <button type="button" className="focus-mode-reset" onClick={reset}>
                {t("focusMode.reset")}
              </button>
            </header>
            <div className="focus-mode-row">
              <span id="focus-mode-transparency">{t("focusMode.transparency")}</span>
              <span className="focus-mode-value">{`${transparency}%`}</span>
            </div>
            <Slider.Root
              className="focus-mode-slider"
              aria-labelledby="focus-mode-transparency"
              min={0}
              max={90}
              step={10}
              value={transparency}
              onValueChange={(value) => {
                setDragged(value);
                surfaceRef.current?.style.setProperty(PREVIEW_VARIABLE, String(1 - value / 100));
              }}
              onValueCommitted={(value) => {
                surfaceRef.current?.style.removeProperty(PREVIEW_VARIABLE);
                setDragged(null);
                setFocus({ transparency: value });
              }}
            >
              <Slider.Control className="focus-mode-slider-control">
                <Slider.Track className="focus-mode-slider-track">
                  <Slider.Indicator className="focus-mode-slider-indicator" />
                  <Slider.Thumb className="focus-mode-slider-thumb" aria-label={t("focusMode.transparency")} />
                </Slider.Track>
              </Slider.Control>
            </Slider.Root>
            {blurOffered && (
              <div className="focus-mode-row">
                <span>{t("focusMode.blur")}</span>
                <SettingsToggle label={t("focusMode.blur")} checked={settings.focusMode.blur} onChange={(blur) => setFocus({ blur })} />
              </div>
            )}
            <div className="focus-mode-row">
              <span>{t("focusMode.darkTheme")}</span>
              <SettingsToggle label={t("focusMode.darkTheme")} checked={settings.focusMode.darkMode} onChange={(darkMode) => setFocus({ darkMode })} />
            </div>
            <div className="focus-mode-row">
              <span>{t("focusMode.pin")}</span>
              <SettingsToggle label={t("focusMode.pin")} checked={settings.rezadovi.workspacePinned} onChange={() => void togglePin(pinErrorText)} />
            </div>
          </Popover.Popup>
        </Popover.Positioner>
      </Popover.Portal>
    </Popover.Root>
  );
}
