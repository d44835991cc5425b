// The live log's queue of received rows between two flushes of the table.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { maxRows, queueRow } from '../../frontend/src/logs.js';

test('a burst between two flushes holds at most twice the table and keeps the newest rows', () => {
  const cases = [
    { name: 'fewer than a table', received: 10 },
    { name: 'a table and one', received: maxRows + 1 },
    { name: 'a long burst', received: 50 * maxRows + 7 },
  ];
  for (const { name, received } of cases) {
    const pending = [];
    let most = 0;
    for (let i = 0; i < received; i += 1) {
      queueRow(pending, i);
      most = Math.max(most, pending.length);
    }
    assert.ok(most < 2 * maxRows, `${name}: held ${most} rows at once`);
    const newest = Array.from(
      { length: Math.min(received, maxRows) },
      (_, i) => received - Math.min(received, maxRows) + i,
    );
    assert.deepEqual(pending.slice(-maxRows), newest, name);
  }
});
