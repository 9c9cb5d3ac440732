import { describe, expect, it } from 'vitest';
import { looksLikeMath, normalizeMath } from '../src/markdown/normalizeMath';

describe('normalizeMath', () => {
  const cases: Array<[string, string, string]> = [
    // [why, input, output]
    ['inline parentheses become single dollars', 'so \\( x^2 \\) here', 'so $x^2$ here'],
    ['parentheses do not span lines', '\\(a\nb\\)', '\\(a\nb\\)'],
    ['square brackets become a display block', '\\[a+b\\]', '$$\na+b\n$$'],
    ['square brackets span lines, inner text trimmed', '\\[\n  a+b\n\\]', '$$\na+b\n$$'],
    ['sub element becomes a subscript, left outside dollars', 'H<sub>2</sub>O', 'H_{2}O'],
    ['sup element in any case becomes a superscript', 'x<SUP>n</SUP>', 'x^{n}'],
    ['a formula line is wrapped, the symbol replaced', 'a × b = c', '$$a \\times  b = c$$'],
    ['leading indentation stays outside the wrap', '  x ≤ y + 1', '  $$x \\leq  y + 1$$'],
    ['a line with a dollar is not wrapped', 'E ≈ mc^2 costs $5', 'E ≈ mc^2 costs $5'],
    ['a symbol line without an operator is not wrapped', '√2 and ∞x', '√2 and ∞x'],
    ['sqrt and infinity take no space after them', '$√2$ and $∞x$', '$\\sqrt2$ and $\\inftyx$'],
    ['summation sign and capital sigma differ', '$∑ Σ$', '$\\sum  \\Sigma $'],
    ['Greek letters in table order', '$$π α β$$', '$$\\pi  \\alpha  \\beta $$'],
    ['a fence without language holding a formula', '```\ny = mx + b\n```', '\n$$y = mx + b$$\n'],
    [
      'a math fence keeps its non-blank lines, trimmed',
      '```math\n x^2 \n\n y_1 \n```',
      '\n$$x^2$$\n\n$$y_1$$\n',
    ],
    ['a python fence stays code', '```python\ny = mx + b\n```', '```python\ny = mx + b\n```'],
    [
      'code-like first line keeps the fence',
      '```\ndef f(x):\n    return x**2\n```',
      '```\ndef f(x):\n    return x**2\n```',
    ],
    ['a text fence of prose stays', '```text\nhello world\n```', '```text\nhello world\n```'],
    ['inline code is left alone, dollars included', 'see `$x$` and `√2`', 'see `$x$` and `√2`'],
    ['text beside code is still rewritten', '`$π$` then $π$', '`$π$` then $\\pi $'],
    ['two single-dollar amounts pair up', 'Pay $5 or $10 today', 'Pay $5 or $10 today'],
  ];
  it.each(cases)('%s', (_why, input, output) => {
    expect(normalizeMath(input)).toBe(output);
  });
});

describe('looksLikeMath', () => {
  const cases: Array<[string, boolean]> = [
    ['', false],
    ['  \n \n', false],
    ['y = mx + b', true],
    ['x_1', true],
    ['sin x', true],
    ["f'(x) is the slope", true],
    ['hello world', false],
    ['def f(x):\nreturn x**2', false],
    ['import numpy as np\ny = 2*x', false],
    ['a\nb\nc = 1', false],
    ['a\nc = 1', true],
  ];
  it.each(cases)('%j -> %s', (body, expected) => {
    expect(looksLikeMath(body)).toBe(expected);
  });
});
