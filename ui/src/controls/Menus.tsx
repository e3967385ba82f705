import { ContextMenu as BaseContextMenu } from "@base-ui/react/context-menu";
import { Menu } from "@base-ui/react/menu";
import { Check } from "lucide-react";
import type { CSSProperties, ReactElement, ReactNode } from "react";

import "./controls.css";

export type MenuEntry =
  | { type: "separator"; id: string }
  | { type: "checkbox"; id: string; checked: boolean; disabled?: boolean; icon?: ReactNode; label: ReactNode; onSelect: (checked: boolean) => void }
  | { type?: "item"; id: string; disabled?: boolean; icon?: ReactNode; label: ReactNode; onSelect: () => void; trailing?: ReactNode };

function MenuEntries({ entries }: { entries: readonly MenuEntry[] }) {
  // One checked entry gives every entry a check column, so that the labels line up.
  const checkColumn = entries.some((entry) => entry.type === "checkbox" && entry.checked);
  return entries.map((entry) => {
    if (entry.type === "separator") return <Menu.Separator key={entry.id} className="app-menu-separator" />;
    const classes = ["app-menu-item"];
    if (checkColumn) classes.push("has-check-column");
    if (entry.icon) classes.push("has-icon");
    const icon = entry.icon ? <span className="app-menu-icon">{entry.icon}</span> : null;
    const label = <span className="app-menu-label">{entry.label}</span>;
    if (entry.type === "checkbox") {
      return (
        <Menu.CheckboxItem key={entry.id} className={classes.join(" ")} checked={entry.checked} disabled={entry.disabled} onCheckedChange={(checked) => entry.onSelect(checked)}>
          {checkColumn ? (
            <span className="app-menu-indicator">
              <Menu.CheckboxItemIndicator>
                <Check aria-hidden="true" />
              </Menu.CheckboxItemIndicator>
            </span>
          ) : null}
          {icon}
          {label}
        </Menu.CheckboxItem>
      );
    }
    if (entry.trailing) classes.push("has-trailing");
    return (
      <Menu.Item key={entry.id} className={classes.join(" ")} disabled={entry.disabled} onClick={() => entry.onSelect()}>
        {checkColumn ? <span className="app-menu-indicator" /> : null}
        {icon}
        {label}
        {entry.trailing ? <span className="app-menu-trailing">{entry.trailing}</span> : null}
      </Menu.Item>
    );
  });
}

export interface DropdownMenuProps {
  trigger: ReactElement;
  entries: readonly MenuEntry[];
  header?: ReactNode;
  align?: "start" | "center" | "end";
  side?: "top" | "bottom" | "left" | "right";
  sideOffset?: number;
  /** The popup exactly as wide as the trigger (at most the window width − 16 px). */
  matchTriggerWidth?: boolean;
  onOpenChange?: (open: boolean) => void;
}

const TRIGGER_WIDTH: CSSProperties = { width: "var(--anchor-width)", minWidth: 0, maxWidth: "calc(100vw - 16px)" };

export function DropdownMenu({ trigger, entries, header, align = "start", side = "bottom", sideOffset = 4, matchTriggerWidth = false, onOpenChange }: DropdownMenuProps) {
  return (
    <Menu.Root highlightItemOnHover={false} onOpenChange={(open) => onOpenChange?.(open)}>
      <Menu.Trigger render={trigger} />
      <Menu.Portal>
        <Menu.Positioner className="app-menu-positioner" side={side} align={align} sideOffset={sideOffset} collisionPadding={8}>
          <Menu.Popup className="app-menu-popup" style={matchTriggerWidth ? TRIGGER_WIDTH : undefined}>
            {header}
            <MenuEntries entries={entries} />
          </Menu.Popup>
        </Menu.Positioner>
      </Menu.Portal>
    </Menu.Root>
  );
}

export interface ContextMenuProps {
  children: ReactNode;
  entries: readonly MenuEntry[];
  onOpenChange?: (open: boolean) => void;
}

/** A menu that opens at the pointer on a secondary click over its children. */
export function ContextMenu({ children, entries, onOpenChange }: ContextMenuProps) {
  return (
    <BaseContextMenu.Root highlightItemOnHover={false} onOpenChange={(open) => onOpenChange?.(open)}>
      <BaseContextMenu.Trigger className="app-context-menu-area">{children}</BaseContextMenu.Trigger>
      <BaseContextMenu.Portal>
        <BaseContextMenu.Positioner className="app-menu-positioner" sideOffset={2} collisionPadding={8}>
          <BaseContextMenu.Popup className="app-menu-popup">
            <MenuEntries entries={entries} />
          </BaseContextMenu.Popup>
        </BaseContextMenu.Positioner>
      </BaseContextMenu.Portal>
    </BaseContextMenu.Root>
  );
}
