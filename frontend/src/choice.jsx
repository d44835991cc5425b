// One row of buttons in a rounded box; the chosen one is filled with the accent gradient.
// `options`: [{value, label}].
export function SegmentedChoice({ options, value, onChange, label }) {
  return (
    <div class="seg" role="radiogroup" aria-label={label}>
      {options.map((o) => (
        <button
          type="button"
          key={o.value}
          role="radio"
          aria-checked={o.value === value ? 'true' : 'false'}
          class={`seg-btn ${o.value === value ? 'on' : ''}`}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
