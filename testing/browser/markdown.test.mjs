// Usage notes in Markdown become plain blocks (never HTML); only http(s) and mailto links keep
// their address.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { parseMarkdown } from '../../frontend/src/markdown.js';

test('blocks: lists, headings, paragraphs; trailing spaces and carriage returns dropped', () => {
  assert.deepEqual(parseMarkdown('## 用法  \r\n- 一\n-  二 \n\n正文\n### 注意\n- 三'), [
    { kind: 'heading', runs: [{ kind: 'text', text: '用法' }] },
    { kind: 'list', items: [[{ kind: 'text', text: '一' }], [{ kind: 'text', text: '二' }]] },
    { kind: 'paragraph', runs: [{ kind: 'text', text: '正文' }] },
    { kind: 'heading', runs: [{ kind: 'text', text: '注意' }] },
    { kind: 'list', items: [[{ kind: 'text', text: '三' }]] },
  ]);
  assert.deepEqual(parseMarkdown('# 一级\n-无空格'), [
    { kind: 'paragraph', runs: [{ kind: 'text', text: '# 一级' }] },
    { kind: 'paragraph', runs: [{ kind: 'text', text: '-无空格' }] },
  ]);
});

test('runs: code, bold, links; markup stays text', () => {
  const cases = [
    [
      '发送 `签到` 即可',
      [
        ['text', '发送 '],
        ['code', '签到'],
        ['text', ' 即可'],
      ],
    ],
    [
      '**重要** <b>x</b>',
      [
        ['bold', '重要'],
        ['text', ' <b>x</b>'],
      ],
    ],
    ['`` 与 ****', [['text', '`` 与 ****']]],
    [
      '见 [文档](https://example.com/a?b=1)',
      [
        ['text', '见 '],
        ['link', '文档', 'https://example.com/a?b=1'],
      ],
    ],
    ['[信](mailto:a@example.com)', [['link', '信', 'mailto:a@example.com']]],
    [
      '[x](javascript:alert(1))',
      [
        ['text', '[x](javascript:alert(1)'],
        ['text', ')'],
      ],
    ],
    ['[x](data:text/html,hi)', [['text', '[x](data:text/html,hi)']]],
    ['[x](HTTPS://example.com)', [['text', '[x](HTTPS://example.com)']]],
    ['[x](//example.com)', [['text', '[x](//example.com)']]],
  ];
  for (const [source, expected] of cases) {
    const runs = parseMarkdown(source)[0].runs.map((r) =>
      r.url ? [r.kind, r.text, r.url] : [r.kind, r.text],
    );
    assert.deepEqual(runs, expected, source);
  }
});
