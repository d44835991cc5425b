// The live log's queue of received rows between two flushes of the table, and the one mask of a
// bot's id that the pages share with the program's log lines and replies.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { maskId } from '../../frontend/src/bot_rules.js';
import { botLabel, maxRows, queueRow } from '../../frontend/src/logs.js';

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

// The same cases as the program's own mask (core/mask_test.cpp): a page shows an id as the
// program's log line and replies do.
test("a bot's id is masked as the program masks it: 3 bytes, *** and 3 bytes", () => {
  const cases = [
    ['', '****'],
    ['abcdef', '****'],
    ['abcdefg', 'abc***efg'],
    ['102005667788', '102***788'],
    ['1020304050', '102***050'],
    [102030405, '102***405'],
    [undefined, '****'],
    // Cuts inside multi-byte characters move so that no more than three bytes show.
    ['ab你xyz好', 'ab***好'],
    ['ab你xyz好1', 'ab***1'],
    ['你好吗', '你***吗'],
  ];
  for (const [id, want] of cases) assert.equal(maskId(id), want, `the id ${JSON.stringify(id)}`);
  assert.equal(botLabel([{ bot_id: '1020304050', nickname: ' ' }], '1020304050'), '102***050');
  assert.equal(botLabel([{ bot_id: '1020304050', nickname: '小助手' }], '1020304050'), '小助手');
});
