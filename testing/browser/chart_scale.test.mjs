// The value axis of the count charts: whole-number ticks that never repeat, for small counts
// above all.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { countTicks } from '../../frontend/src/chart_scale.js';

test('small counts get one tick per whole number, never a repeated one', () => {
  const cases = [
    // [largest count, most ticks, ticks]
    [0, 5, [0, 1]],
    [1, 5, [0, 1]],
    [2, 5, [0, 1, 2]],
    [3, 5, [0, 1, 2, 3]],
    [4, 5, [0, 1, 2, 3, 4]],
    [5, 5, [0, 2, 4, 6]],
    [7, 5, [0, 2, 4, 6, 8]],
    [0, 3, [0, 1]],
    [1, 3, [0, 1]],
    [2, 3, [0, 1, 2]],
    [3, 3, [0, 2, 4]],
    [15, 3, [0, 10, 20]],
    [100, 5, [0, 50, 100]],
    [2.5, 5, [0, 1, 2, 3]],
  ];
  for (const [peak, most, ticks] of cases) {
    assert.deepEqual(countTicks(peak, most), { top: ticks.at(-1), ticks }, `${peak}, ${most}`);
  }
});

test('for any count: from 0 to a top at or above it, evenly spaced, at most as many as asked', () => {
  for (const most of [3, 5]) {
    for (let peak = 0; peak <= 5000; peak += 1) {
      const { top, ticks } = countTicks(peak, most);
      const what = `${peak} with at most ${most}: ${ticks}`;
      assert.ok(ticks.length >= 2 && ticks.length <= most, what);
      assert.equal(ticks[0], 0, what);
      assert.equal(ticks.at(-1), top, what);
      assert.ok(top >= peak, what);
      const step = ticks[1];
      assert.ok(Number.isInteger(step) && step >= 1, what);
      assert.ok(
        ticks.every((value, i) => value === i * step),
        what,
      );
      // The top is the first multiple of the step at or above the count.
      assert.ok(top - step < Math.max(1, peak), what);
    }
  }
});
