import { describe, expect, it } from 'vitest';
import { IncrementalMarkdown } from '../src/markdown/incremental';
import { renderMarkdown } from '../src/markdown/markdown';

// Documents whose earlier blocks change meaning as later text arrives.
const documents: Record<string, string> = {
  'table whose header arrives first':
    'Intro paragraph\n| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | $x^2$ |\n\nAfter the table.\n',
  'table that appears and goes away': 'Para\n| a |\n|--|-x\n\nEnd.\n',
  'list that continues and turns loose':
    '- one\n- two\n\n- three\n  continued\n\n  1. nested\n  2. more\n\nText after.\n- new list\n',
  'fenced code still open':
    'Before\n\n```python\ndef f(x):\n    return x ** 2\n```\n\nAfter `code` and ```js\nlet a = 1;\n',
  'display math still open':
    'Text $a$ and $$b$$ here.\n\n$$\n\\frac{1}{2}\n\n+ x\n$$\n\n```math\nx^2 + y^2\n```\n\n$$\nunclosed \\sqrt{2',
  'footnote reference before its definition':
    'See this[^1] and that[^b].\n\nAnother[^1] ref and [^missing].\n\n[^1]: First note with [a link](http://x.com).\n[^b]: Second *note*[^1].\n\nLast[^b].\n',
  'setext headings under paragraphs': 'Paragraph line\n===\n\nAnother\nline\n---\n\ntext\n\n- item\n---\n',
  'reference links defined later':
    'Use [the site][s] and [x].\n\n[s]: https://example.com "Title"\n\nmore [s] and [x]\n\n[x]: /local\n',
  'math written in other notations':
    'Formula \\[ a+b \\] and \\(x^2\\) with H<sub>2</sub>O.\n\na × b = c\n\n```\ny = mx + b\n```\n\nE ≈ mc^2 costs $5 and $6 total.\n',
  'quotes, indented code, tasks and links':
    '> quote\nlazy\n\n    code\n\n    more code\n\n- [ ] task\n- [x] done\n\n~~strike~~ <b>raw</b> [bad](javascript:alert(1)) www.example.com foo@bar.com\n\n***\n',
};

/** Renders to the end; with `stepwise`, one newly rendered block per call, as under a tight budget. */
function renderAll(renderer: IncrementalMarkdown, text: string, stepwise: boolean): string {
  let out = renderer.render(text, stepwise ? { htmlChars: 0 } : {});
  while (!out.complete) out = renderer.render(text, { htmlChars: 0 });
  return out.blocks.join('') + out.footnotes;
}

function streamed(doc: string, cuts: number[], stepwise = false): Array<{ prefix: string; html: string }> {
  const renderer = new IncrementalMarkdown('m1');
  return cuts.map((end) => {
    const prefix = doc.slice(0, end);
    return { prefix, html: renderAll(renderer, prefix, stepwise) };
  });
}

function randomCuts(length: number, seed: number): number[] {
  const cuts: number[] = [];
  let at = 0;
  while (at < length) {
    seed = (seed * 16807) % 2147483647;
    at = Math.min(length, at + 1 + (seed % 7));
    cuts.push(at);
  }
  return cuts;
}

describe('incremental rendering equals rendering in one go, also in budgeted steps', () => {
  for (const [name, doc] of Object.entries(documents)) {
    it(name, () => {
      const everyCharacter = Array.from({ length: doc.length }, (_, i) => i + 1);
      const runs = [
        streamed(doc, everyCharacter),
        streamed(doc, randomCuts(doc.length, 7)),
        streamed(doc, randomCuts(doc.length, 11), true),
      ];
      for (const { prefix, html } of runs.flat()) {
        expect(html, JSON.stringify(prefix)).toBe(renderMarkdown(prefix, 'm1'));
      }
    });
  }

  it('keeps up when earlier text is rewritten or removed', () => {
    const renderer = new IncrementalMarkdown();
    const steps = [
      documents['footnote reference before its definition'],
      'Plain start.\n\n| a |\n|---|\n| 1 |\n',
      'Plain start.\n\n| a |\n|---x\n',
      'Plain start.\n\n| a |\n|---|\n| 1 |\n',
      '',
      documents['reference links defined later'],
      'Use [the site][s] and [x].\n',
    ];
    for (const text of steps) {
      expect(renderAll(renderer, text, true)).toBe(renderMarkdown(text));
    }
  });
});

describe('incremental rendering of generated documents', () => {
  // Lines that open, continue, close or reinterpret blocks, mixed at random.
  const lines = [
    'para text',
    '| a | b |',
    '|---|---|',
    '|--',
    '| 1 | 2 |',
    '- item',
    '  - sub',
    '1. one',
    '> quote',
    '    code',
    '```',
    '```py',
    '$$',
    'x^2 + 1',
    '===',
    '---',
    'ref[^1] here',
    '[^1]: note',
    '[^2]: other [^1]',
    '  [^1]: nested',
    '[a]: /url',
    'see [a] and [b]',
    '',
    '',
    '\\[',
    '\\]',
    'a × b = c',
    '$5 and $6',
    '`code $x$`',
    '- [ ] task',
    '# Head',
    '  ```',
  ];

  // Thousands of renderings: the deadline only keeps a hung run from lasting for ever, so a
  // busy machine does not fail it.
  it('matches rendering in one go at every step', { timeout: 120_000 }, () => {
    let seed = 2024;
    const next = (n: number) => (seed = (seed * 16807) % 2147483647) % n;
    for (let doc = 0; doc < 150; doc++) {
      const text = Array.from({ length: 4 + next(12) }, () => lines[next(lines.length)]).join('\n');
      const renderer = new IncrementalMarkdown();
      const stepwise = doc % 2 === 1;
      for (let end = 1 + next(5); end <= text.length + 4; end += 1 + next(5)) {
        const prefix = text.slice(0, end);
        expect(renderAll(renderer, prefix, stepwise), JSON.stringify(prefix)).toBe(renderMarkdown(prefix));
      }
    }
  });
});
