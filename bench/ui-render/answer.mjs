// A long assistant answer of the shape models write (paragraphs, tables, code, inline and
// display mathematics, a footnote) and its cutting into streamed tokens.

const paragraph = (n) =>
  `Section ${n} looks at the cost of the step in more detail. For an input of size $n$ the ` +
  `loop runs $O(n \\log n)$ times, and each pass touches at most $k \\le n$ cells, so the ` +
  `total work stays below $c \\cdot n^2$ for a small constant $c$. See **the notes** above, ` +
  `the *second* table and [the reference](https://example.com/ref/${n}) for the details.`;

const table = (n) =>
  [
    `| Case ${n} | Time | Memory | Notes |`,
    '|---|---:|:---:|---|',
    ...Array.from(
      { length: 6 },
      (_, i) =>
        `| input ${i + 1} | ${(i + 1) * 17} ms | ${(i + 2) * 3} MiB | grows like $n^${(i % 3) + 1}$ |`,
    ),
  ].join('\n');

const python = [
  '```python',
  'def solve(values: list[int]) -> int:',
  '    """Returns the largest sum of a contiguous run."""',
  '    best = current = values[0]',
  '    for value in values[1:]:',
  '        current = max(value, current + value)',
  '        best = max(best, current)',
  '    return best',
  '',
  'if __name__ == "__main__":',
  '    print(solve([3, -4, 5, -1, 2, -6, 4]))',
  '```',
].join('\n');

const typescript = [
  '```typescript',
  'interface Sample { at: number; value: number }',
  '',
  'export function movingAverage(samples: Sample[], width: number): number[] {',
  '  const out: number[] = [];',
  '  let sum = 0;',
  '  samples.forEach((s, i) => {',
  '    sum += s.value;',
  '    if (i >= width) sum -= samples[i - width].value;',
  '    if (i >= width - 1) out.push(sum / width);',
  '  });',
  '  return out;',
  '}',
  '```',
].join('\n');

const shell = [
  '```bash',
  'set -euo pipefail',
  'for f in data/*.csv; do',
  '  echo "processing $f"',
  '  sort -t, -k2 -n "$f" | head -n 20 > "out/$(basename "$f")"',
  'done',
  '```',
].join('\n');

const display = (n) =>
  ['$$', `\\sum_{i=1}^{${n}} i^2 = \\frac{${n}(${n}+1)(2 \\cdot ${n}+1)}{6}`, '$$'].join('\n');

const list = (n) =>
  [
    `1. First point of part ${n}, with \`inline code\` and $x_${n}$.`,
    '2. Second point, which **matters** most.',
    '   - a nested remark',
    '   - another one',
    '3. Third point[^note] closes the list.',
  ].join('\n');

/** About 20 KB of Markdown. */
export function longAnswer() {
  const parts = ['# Analysis of the approach', paragraph(0)];
  const code = [python, typescript, shell];
  let n = 1;
  while (parts.join('\n\n').length < 19_500) {
    parts.push(`## Part ${n}`, paragraph(n), list(n), paragraph(n + 100));
    if (n % 2 === 1) parts.push(table(n));
    if (n % 3 === 0) parts.push(display(n));
    if (n % 4 === 2 && code.length) parts.push(code.shift());
    n++;
  }
  while (code.length) parts.push(code.shift());
  parts.push('[^note]: The bound is tight; see the second table.');
  return parts.join('\n\n') + '\n';
}

/** Cuts text into `count` tokens of uneven length, the same way on every run. */
export function tokenize(text, count) {
  let seed = 42;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const weights = Array.from({ length: count }, () => 0.5 + random());
  const total = weights.reduce((a, b) => a + b, 0);
  const tokens = [];
  let at = 0;
  let acc = 0;
  for (let i = 0; i < count; i++) {
    acc += weights[i];
    const end = i === count - 1 ? text.length : Math.round((acc / total) * text.length);
    tokens.push(text.slice(at, end));
    at = end;
  }
  return tokens;
}
