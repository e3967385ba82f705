import { Select } from "@base-ui/react/select";
import { Check, ChevronDown, ChevronsUpDown, ChevronUp } from "lucide-react";
import type { ReactNode } from "react";

import "./controls.css";

export interface SelectOption<V extends string = string> {
  value: V;
  label: ReactNode;
  disabled?: boolean;
}

export interface SelectMenuProps<V extends string = string> {
  ariaLabel: string;
  className?: string;
  disabled?: boolean;
  id?: string;
  onOpenChange?: (open: boolean) => void;
  onValueChange: (value: V) => void;
  options: readonly SelectOption<V>[];
  placeholder?: ReactNode;
  value: V | null;
}

/** A select: a button showing the chosen option, and a list below it with a check on the chosen
 * one. Choosing an option reports its value, typed as the options' values; an empty choice is never
 * reported. */
export function SelectMenu<V extends string = string>({ ariaLabel, className, disabled, id, onOpenChange, onValueChange, options, placeholder, value }: SelectMenuProps<V>) {
  const selected = options.find((option) => option.value === value);
  return (
    <Select.Root
      id={id}
      value={value}
      disabled={disabled}
      highlightItemOnHover={false}
      onOpenChange={(open) => onOpenChange?.(open)}
      onValueChange={(next) => {
        const chosen = options.find((option) => option.value === next);
        if (chosen && chosen.value !== "") onValueChange(chosen.value);
      }}
    >
      <Select.Trigger aria-label={ariaLabel} className={["form-select-trigger", className].filter(Boolean).join(" ")}>
        <span className="app-select-value">{selected ? selected.label : placeholder}</span>
        <Select.Icon className="form-select-indicator">
          <ChevronsUpDown size={12} aria-hidden="true" />
        </Select.Icon>
      </Select.Trigger>
      <Select.Portal>
        <Select.Positioner className="app-menu-positioner app-select-positioner" side="bottom" align="start" sideOffset={4} collisionPadding={8} alignItemWithTrigger={false}>
          <Select.Popup className="app-menu-popup app-select-popup">
            <Select.ScrollUpArrow className="app-select-scroll-arrow">
              <ChevronUp size={12} aria-hidden="true" />
            </Select.ScrollUpArrow>
            <Select.List className="app-select-list">
              {options.map((option) => (
                <Select.Item key={option.value} value={option.value} disabled={option.disabled} className="app-menu-item has-check-column">
                  <Select.ItemIndicator className="app-menu-indicator" keepMounted={false}>
                    <Check aria-hidden="true" />
                  </Select.ItemIndicator>
                  <Select.ItemText className="app-menu-label">{option.label}</Select.ItemText>
                </Select.Item>
              ))}
            </Select.List>
            <Select.ScrollDownArrow className="app-select-scroll-arrow">
              <ChevronDown size={12} aria-hidden="true" />
            </Select.ScrollDownArrow>
          </Select.Popup>
        </Select.Positioner>
      </Select.Portal>
    </Select.Root>
  );
}
