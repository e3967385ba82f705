// The preset selector: the trigger shows the selected preset's name; each option has a check for the
// selected one, and saved (not built-in) presets have a delete button of their own.
import { Select } from "@base-ui/react/select";
import { Check, ChevronsUpDown, Trash2 } from "lucide-react";
import { useTranslation } from "react-i18next";

import type { ContextPresetSummary } from "../../shared/commands";

export interface PresetSelectProps {
  presets: readonly ContextPresetSummary[];
  selected: ContextPresetSummary | null;
  disabled: boolean;
  onSelect: (presetId: string) => void;
  onDelete: (preset: ContextPresetSummary) => void;
}

export function PresetSelect({ presets, selected, disabled, onSelect, onDelete }: PresetSelectProps) {
  const { t } = useTranslation();
  const name = selected?.name ?? t("projects.context.customPresets.empty");
  return (
    <Select.Root
      value={selected?.id ?? null}
      disabled={disabled}
      highlightItemOnHover={false}
      onValueChange={(next) => {
        if (typeof next === "string" && next !== "" && next !== selected?.id) onSelect(next);
      }}
    >
      <Select.Trigger aria-label={`${t("projects.context.customPresets.select")}: ${name}`} className="form-select-trigger">
        <span className="app-select-value">{name}</span>
        <Select.Icon className="form-select-indicator">
          <ChevronsUpDown size={12} aria-hidden="true" />
        </Select.Icon>
      </Select.Trigger>
      <Select.Portal>
        <Select.Positioner className="app-menu-positioner app-select-positioner" side="bottom" align="start" sideOffset={4} collisionPadding={8} alignItemWithTrigger={false}>
          <Select.Popup className="app-menu-popup app-select-popup">
            <Select.List className="app-select-list">
              {presets.map((preset) => (
                <Select.Item key={preset.id} value={preset.id} className="app-menu-item has-check-column has-trailing">
                  <Select.ItemIndicator className="app-menu-indicator" keepMounted={false}>
                    <Check aria-hidden="true" />
                  </Select.ItemIndicator>
                  <Select.ItemText className="app-menu-label">{preset.name}</Select.ItemText>
                  {preset.isBuiltIn ? null : (
                    <button
                      type="button"
                      className="project-context-icon-button app-menu-trailing"
                      aria-label={`${t("common.delete")}: ${preset.name}`}
                      onPointerDown={(event) => event.stopPropagation()}
                      onPointerUp={(event) => event.stopPropagation()}
                      onClick={(event) => {
                        event.stopPropagation();
                        onDelete(preset);
                      }}
                    >
                      <Trash2 size={12} aria-hidden="true" />
                    </button>
                  )}
                </Select.Item>
              ))}
            </Select.List>
          </Select.Popup>
        </Select.Positioner>
      </Select.Portal>
    </Select.Root>
  );
}
