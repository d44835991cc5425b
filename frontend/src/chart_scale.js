// The value axis of the console's charts of counts: whole-number ticks, each a different number,
// evenly spaced from 0 to a top at or above the largest count.

// The smallest step of 1, 2 or 5 times a power of ten that is at least `least` (at least 1).
function roundStep(least) {
  if (least <= 1) return 1;
  let power = 1;
  while (power * 10 < least) power *= 10;
  return [1, 2, 5, 10].map((m) => m * power).find((step) => step >= least);
}

// {top, ticks} for counts up to `peak`: at most `most` ticks (at least two: 0 and top) a whole
// step apart, `top` the first tick at or above `peak` (1 when nothing was counted).
export function countTicks(peak, most) {
  const high = Math.max(1, Math.ceil(Number(peak) || 0));
  const step = roundStep(high / Math.max(1, most - 1));
  const top = Math.ceil(high / step) * step;
  const ticks = [];
  for (let value = 0; value <= top; value += step) ticks.push(value);
  return { top, ticks };
}
