// The pages' date and time texts: the browser's time zone (here one with daylight saving time),
// a 24-hour clock that shows midnight as 00, fixed field widths.
import assert from 'node:assert/strict';
import { test } from 'node:test';

process.env.TZ = 'America/New_York';
const { formatClock, formatClockMs, formatDay, formatDayMinute, formatHour } =
  await import('../../frontend/src/format.js');

test('fields in local time, padded, midnight as 00', () => {
  const cases = [
    // [UTC instant, day, day and minute, clock with milliseconds, hour]
    ['2026-01-05T05:07:09.004Z', '2026-01-05', '2026-01-05 00:07', '00:07:09.004', '00'],
    ['2025-12-31T04:59:58.999Z', '2025-12-30', '2025-12-30 23:59', '23:59:58.999', '23'],
    ['2026-03-08T06:59:59.999Z', '2026-03-08', '2026-03-08 01:59', '01:59:59.999', '01'],
    ['2026-03-08T07:00:00.000Z', '2026-03-08', '2026-03-08 03:00', '03:00:00.000', '03'],
    ['2026-11-01T05:30:00.120Z', '2026-11-01', '2026-11-01 01:30', '01:30:00.120', '01'],
    ['2026-11-01T06:30:00.120Z', '2026-11-01', '2026-11-01 01:30', '01:30:00.120', '01'],
    ['2026-10-10T14:00:00.000Z', '2026-10-10', '2026-10-10 10:00', '10:00:00.000', '10'],
  ];
  for (const [iso, day, dayMinute, clockMs, hour] of cases) {
    const ms = Date.parse(iso);
    const seen = [formatDay(ms), formatDayMinute(ms), formatClockMs(ms), formatHour(ms)];
    assert.deepEqual(seen, [day, dayMinute, clockMs, hour], `for ${iso}`);
    assert.equal(formatClock(ms), clockMs.slice(0, 8), `for ${iso}`);
    assert.equal(formatDay(new Date(ms)), day, `a Date for ${iso}`);
  }
});

test('an invalid time shows NaN in each field', () => {
  for (const value of [Number.NaN, Infinity, 8.64e15 + 1]) {
    assert.equal(formatDayMinute(value), 'NaN-NaN-NaN NaN:NaN', `for ${value}`);
    assert.equal(formatClockMs(value), 'NaN:NaN:NaN.NaN', `for ${value}`);
  }
});

test('the same texts as the local clock fields across a year', () => {
  const two = (n) => String(n).padStart(2, '0');
  const start = Date.parse('2026-01-01T00:00:00Z');
  for (let ms = start; ms < start + 366 * 86_400_000; ms += 7_777_777) {
    const d = new Date(ms);
    const day = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
    const clock = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
    const millis = String(d.getMilliseconds()).padStart(3, '0');
    assert.equal(formatDay(ms), day, `day of ${d.toISOString()}`);
    assert.equal(formatClockMs(ms), `${clock}.${millis}`, `clock of ${d.toISOString()}`);
  }
});
