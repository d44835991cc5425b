// The live log's queue of received rows between two flushes of the table, the order of a tab's
// records with the gaps it asks the program to fill, and the one mask of a bot's id that the
// pages share with the program's log lines and replies.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { maskId } from '../../frontend/src/bot_rules.js';
import { botLabel, logSequence, maxRows, queueRow, rowFromText } from '../../frontend/src/logs.js';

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

// A record as the program sends it: its seq, and its text naming it.
const sent = (seq) => JSON.stringify({ source: 'framework', level: 'INFO', line: `r${seq}`, seq });

// Runs `steps` through a tab's sequence whose questions to the program the steps answer. Steps:
// a number (a record of that seq arrives), 'plain' (a record without seq arrives), 'resume' (the
// stream is open again), ['answer', {from, to, missed}] or ['answer', 'fail'] (the program
// answers the oldest open question: the records from..to, and the count it no longer holds; or
// the question fails). Resolves with what the tab showed ("r<seq>", "plain", "missed <n>") and
// the seqs it asked after.
async function runSequence(steps, { canAsk = true } = {}) {
  const shown = [];
  const asked = [];
  const questions = [];
  const sequence = logSequence({
    fetchAfter: canAsk
      ? (seq) => {
          asked.push(seq);
          return new Promise((resolve, reject) => questions.push({ resolve, reject }));
        }
      : null,
    parse: (text) => rowFromText(text, 0, 0),
    deliver: (row) => shown.push(row.msg),
    missed: (count) => shown.push(`missed ${count}`),
  });
  const settled = () => new Promise((resolve) => setTimeout(resolve, 0));
  for (const step of steps) {
    if (typeof step === 'number') sequence.take(rowFromText(sent(step), 0, 0));
    else if (step === 'plain') sequence.take(rowFromText(JSON.stringify({ line: 'plain' }), 0, 0));
    else if (step === 'resume') sequence.resume();
    else if (step === 'lost') sequence.lost();
    else {
      const question = questions.shift();
      assert.ok(question, `an answer to a question never asked (asked ${asked})`);
      const [, answer] = step;
      if (answer === 'fail') question.reject('无法连接程序的界面服务');
      else {
        const records = [];
        for (let seq = answer.from; seq <= answer.to; seq += 1) records.push(sent(seq));
        question.resolve({ records, missed: answer.missed ?? 0 });
      }
      await settled();
    }
  }
  return { shown, asked, open: questions.length };
}

const rs = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => `r${from + i}`);

// After any gap in the numbers the tab asks for the records after the last it shows; what
// arrives meanwhile waits; each record shows once, in order; what the program no longer holds is
// told once, where it is missing.
test("a tab's records: each once, in order, the gaps filled from the program and the rest told", async () => {
  const cases = [
    {
      name: 'no gap: doubles and older records are dropped, nothing asked',
      steps: [5, 6, 6, 4, 7],
      shown: rs(5, 7),
      asked: [],
    },
    {
      name: 'a gap: the missed records come from the program, those that came meanwhile follow',
      steps: [1, 2, 6, 7, ['answer', { from: 3, to: 8 }], 8, 9],
      shown: rs(1, 9),
      asked: [2],
    },
    {
      name: 'the program no longer holds some: told once, before the records it still had',
      steps: [1, 2, 9, ['answer', { from: 6, to: 9, missed: 3 }], 10],
      shown: [...rs(1, 2), 'missed 3', ...rs(6, 10)],
      asked: [2],
    },
    {
      name: 'the question fails: the known gap is told, the records that came go on',
      steps: [1, 2, 6, 7, ['answer', 'fail'], 8],
      shown: [...rs(1, 2), 'missed 3', ...rs(6, 8)],
      asked: [2],
    },
    {
      name: 'the stream opens again: the tab asks, and shows nothing twice',
      steps: [1, 2, 'resume', 3, ['answer', { from: 3, to: 4 }], 4, 5],
      shown: rs(1, 5),
      asked: [2],
    },
    {
      name: 'the stream opens again before the first records: nothing to ask after',
      steps: ['resume', 1, 2],
      shown: rs(1, 2),
      asked: [],
    },
    {
      name: 'opened again while asking: asked once more after the answer',
      steps: [1, 4, 'resume', ['answer', { from: 2, to: 4 }], ['answer', { from: 5, to: 6 }], 7],
      shown: rs(1, 7),
      asked: [1, 4],
    },
    {
      name: 'a second gap among the records that came meanwhile is asked for in turn',
      steps: [1, 3, ['answer', { from: 2, to: 3 }], 9, ['answer', { from: 4, to: 9 }]],
      shown: rs(1, 9),
      asked: [1, 3],
    },
    {
      name: 'records without a seq pass, in their place, also while the tab asks',
      steps: ['plain', 1, 3, 'plain', ['answer', { from: 2, to: 3 }], 'plain'],
      shown: ['plain', 'r1', 'r2', 'r3', 'plain', 'plain'],
      asked: [1],
    },
    {
      name: 'a program started anew answers from its own first record: the count starts over',
      steps: [40, 41, 'lost', 'resume', ['answer', { from: 1, to: 3 }], 4],
      shown: [...rs(40, 41), ...rs(1, 4)],
      asked: [41],
    },
  ];
  for (const { name, steps, shown, asked } of cases) {
    const seen = await runSequence(steps);
    assert.deepEqual(seen.shown, shown, `${name}: showed ${seen.shown.join(' ')}`);
    assert.deepEqual(seen.asked, asked, `${name}: asked after ${seen.asked}`);
    assert.equal(seen.open, 0, `${name}: ${seen.open} questions left unanswered`);
  }
});

// The browser mode's stream cannot ask: a gap is told at once, and a break starts the count over.
test('a stream that cannot ask tells a gap at once and starts over after a break', async () => {
  const seen = await runSequence([1, 2, 5, 6, 'lost', 1, 2], { canAsk: false });
  assert.deepEqual(seen.shown, [...rs(1, 2), 'missed 2', ...rs(5, 6), ...rs(1, 2)]);
  assert.deepEqual(seen.asked, []);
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
