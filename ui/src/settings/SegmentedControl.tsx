// A row of toggle buttons with exactly one pressed: pressing another reports its value; pressing the
// pressed one again does nothing, so the value is never empty.
export interface Segment<V extends string> {
  value: V;
  label: string;
  disabled?: boolean;
}

export interface SegmentedControlProps<V extends string> {
  ariaLabel: string;
  value: V;
  segments: readonly Segment<V>[];
  onValueChange: (value: V) => void;
}

export function SegmentedControl<V extends string>({ ariaLabel, value, segments, onValueChange }: SegmentedControlProps<V>) {
  return (
    <div role="group" aria-label={ariaLabel} className="segmented-control">
      {segments.map((segment) => (
        <button
          key={segment.value}
          type="button"
          className="segmented-control-item"
          aria-pressed={segment.value === value}
          disabled={segment.disabled}
          onClick={() => {
            if (segment.value !== value) onValueChange(segment.value);
          }}
        >
          {segment.label}
        </button>
      ))}
    </div>
  );
}
