// The six-slot verification code field. The value is up to six characters, a space marking an
// empty slot, trailing spaces dropped.
import { useId, useRef, type ClipboardEvent, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";

export const CODE_LENGTH = 6;

/** Whether a code is exactly six digits. */
export function isCompleteCode(code: string): boolean {
  return /^\d{6}$/.test(code);
}

function slotsOf(value: string): string[] {
  return Array.from({ length: CODE_LENGTH }, (_, index) => (value[index] && value[index] !== " " ? value[index] : " "));
}

function valueOf(slots: string[]): string {
  return slots.join("").replace(/ +$/, "");
}

/** The code after `text` is typed or pasted at `slot` (0-based), and the slot to focus next; null
 * when the text is ignored. */
export function enterCode(value: string, slot: number, text: string): { value: string; focus: number } | null {
  const slots = slotsOf(value);
  const digits = text.replace(/\s+/g, "");
  if (digits === "") {
    slots[slot] = " ";
    return { value: valueOf(slots), focus: slot };
  }
  if (!/^\d+$/.test(digits) || digits.length > CODE_LENGTH) return null;
  const start = digits.length === CODE_LENGTH ? 0 : slot;
  const written = Math.min(digits.length, CODE_LENGTH - start);
  for (let index = 0; index < written; index += 1) slots[start + index] = digits[index];
  return { value: valueOf(slots), focus: Math.min(start + written, CODE_LENGTH - 1) };
}

export interface EmailCodeFieldProps {
  value: string;
  onChange: (value: string) => void;
  disabled?: boolean;
  required?: boolean;
}

export function EmailCodeField({ value, onChange, disabled = false, required = true }: EmailCodeFieldProps) {
  const { t } = useTranslation();
  const inputs = useRef<(HTMLInputElement | null)[]>([]);
  const labelId = useId();
  const slots = slotsOf(value);
  const label = t("account.signIn.code");

  const apply = (slot: number, text: string) => {
    const next = enterCode(value, slot, text);
    if (!next) return;
    onChange(next.value);
    if (text.replace(/\s+/g, "") !== "") inputs.current[next.focus]?.focus();
  };
  const paste = (slot: number) => (event: ClipboardEvent<HTMLInputElement>) => {
    event.preventDefault();
    apply(slot, event.clipboardData.getData("text"));
  };
  const key = (slot: number) => (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "ArrowLeft" && slot > 0) {
      event.preventDefault();
      inputs.current[slot - 1]?.focus();
    } else if (event.key === "ArrowRight" && slot < CODE_LENGTH - 1) {
      event.preventDefault();
      inputs.current[slot + 1]?.focus();
    } else if (event.key === "Backspace" && slots[slot] === " " && slot > 0) {
      event.preventDefault();
      const previous = [...slots];
      previous[slot - 1] = " ";
      onChange(valueOf(previous));
      inputs.current[slot - 1]?.focus();
    }
  };

  return (
    <div role="group" aria-labelledby={labelId} className="email-code-field">
      <span id={labelId} className="email-code-label">
        {label}
      </span>
      <div className="email-code-slots">
        {slots.map((digit, slot) => (
          <input
            key={slot}
            ref={(element) => {
              inputs.current[slot] = element;
            }}
            className="email-code-slot"
            aria-label={`${label} ${slot + 1}`}
            inputMode="numeric"
            autoComplete={slot === 0 ? "one-time-code" : "off"}
            required={required}
            disabled={disabled}
            value={digit === " " ? "" : digit}
            onFocus={(event) => event.currentTarget.select()}
            onPaste={paste(slot)}
            onKeyDown={key(slot)}
            onChange={(event) => {
              const typed = event.currentTarget.value;
              // A typed digit over an existing one arrives as both: keep the new one.
              apply(slot, typed.length > 1 && digit !== " " ? typed.replace(digit, "") || typed : typed);
            }}
          />
        ))}
      </div>
    </div>
  );
}
