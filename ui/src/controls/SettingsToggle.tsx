import { Switch } from "@base-ui/react/switch";

import "./controls.css";

export interface SettingsToggleProps {
  checked: boolean;
  label: string;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}

/** The switch: a 36 × 20 px track with a 16 px thumb, named by its label. */
export function SettingsToggle({ checked, label, onChange, disabled = false }: SettingsToggleProps) {
  return (
    <Switch.Root className="settings-toggle" aria-label={label} checked={checked} disabled={disabled} onCheckedChange={(next) => onChange(next)}>
      <Switch.Thumb className="settings-toggle-thumb" />
    </Switch.Root>
  );
}
