import { describe, expect, it } from 'vitest';
import { safeUrl } from '../src/markdown/links';
import { renderMarkdown } from '../src/markdown/markdown';
import { formatToolArguments, formatToolResult, skillChipLabel } from '../src/components/MessageView';

describe('link targets', () => {
  const cases: Array<[string, string]> = [
    ['https://example.com/a?b#c', 'https://example.com/a?b#c'],
    ['HTTP://example.com', 'HTTP://example.com'],
    ['mailto:me@example.com', 'mailto:me@example.com'],
    ['ircs://irc.example.net/chan', 'ircs://irc.example.net/chan'],
    ['xmpp:me@example.com', 'xmpp:me@example.com'],
    ['javascript:alert(1)', ''],
    ['JavaScript:alert(1)', ''],
    ['data:text/html,hi', ''],
    ['file:///etc/passwd', ''],
    ['vbscript:x', ''],
    ['relative/path.html', 'relative/path.html'],
    ['/absolute?q=a:b', '/absolute?q=a:b'],
    ['#section', '#section'],
  ];
  it.each(cases)('%s -> %j', (url, kept) => {
    expect(safeUrl(url)).toBe(kept);
  });

  it('opens kept links in a new window without opener or referrer; drops others', () => {
    const html = renderMarkdown('[ok](https://a.example) [bad](javascript:alert(1)) <javascript:x>');
    expect(html).toContain('<a href="https://a.example" target="_blank" rel="noopener noreferrer">ok</a>');
    expect(html).toContain('<a href="" target="_blank" rel="noopener noreferrer">bad</a>');
    expect(html).toContain('<a href="" target="_blank" rel="noopener noreferrer">javascript:x</a>');
    expect(html).not.toMatch(/href="javascript/i);
  });

  it('turns bare web and e-mail addresses into links, and nothing else', () => {
    const html = renderMarkdown('see www.example.com, https://x.example/p and me@example.org; not main.py');
    expect(html).toContain('href="http://www.example.com"');
    expect(html).toContain('href="https://x.example/p"');
    expect(html).toContain('href="mailto:me@example.org"');
    expect(html).not.toContain('main.py</a>');
  });
});

describe('rendering', () => {
  it('shows raw HTML as text', () => {
    expect(renderMarkdown('<script>alert(1)</script> <b>x</b>')).toBe(
      '<p>&lt;script&gt;alert(1)&lt;/script&gt; &lt;b&gt;x&lt;/b&gt;</p>\n',
    );
  });

  it('renders the GitHub extensions', () => {
    const html = renderMarkdown(
      '| a |\n|---|\n| 1 |\n\n~~gone~~\n\n- [x] done\n- [ ] open\n\nNote[^n].\n\n[^n]: The note.',
    );
    expect(html).toContain('<table>');
    expect(html).toContain('<s>gone</s>');
    expect(html).toContain('class="task-list-item-checkbox" checked="" disabled=""');
    expect(html).toContain('<sup class="footnote-ref">');
    expect(html).toContain('<section class="footnotes">');
  });

  it('typesets inline, display and fenced mathematics', () => {
    expect(renderMarkdown('so \\(x^2\\) here')).toMatch(/<span class="katex">/);
    expect(renderMarkdown('\\[a+b\\]')).toContain('class="katex-display"');
    expect(renderMarkdown('$$\nx\n$$')).toContain('class="katex-display"');
    expect(renderMarkdown('```math\n\\frac{1}{2}\n```')).toContain('class="katex-display"');
    // Two amounts with single dollar signs pair up as one formula.
    expect(renderMarkdown('Pay $5 or $10')).toContain('class="katex"');
    // Escaped dollars are money.
    expect(renderMarkdown('Pay \\$5 or \\$10')).not.toContain('katex');
  });

  it('draws faulty mathematics leniently in red', () => {
    expect(renderMarkdown('$∞x$')).toContain('color:#cc0000');
    expect(renderMarkdown('$$\n\\frac{1}{\n$$')).toContain('color:#cc0000');
    expect(renderMarkdown('$√2$')).toContain('class="mord sqrt"');
    expect(renderMarkdown('$√2$')).toContain('role="img" aria-label="\\sqrt2"');
  });

  it('highlights fences that name a known language, and only those', () => {
    expect(renderMarkdown('```python\nx = 1\n```')).toContain('<code class="hljs language-python">');
    expect(renderMarkdown('```nosuchlang\nx = 1\n```')).toBe(
      '<pre><code class="language-nosuchlang">x = 1\n</code></pre>\n',
    );
    expect(renderMarkdown('```\nprint(1)\n```')).toBe('<pre><code>print(1)\n</code></pre>\n');
  });
});

describe('message parts', () => {
  it('cuts long non-JSON tool results at 500 UTF-16 units', () => {
    expect(formatToolResult('x'.repeat(501))).toBe(`${'x'.repeat(500)}...`);
    expect(formatToolResult('x'.repeat(500))).toBe('x'.repeat(500));
    const json = JSON.stringify({ items: Array.from({ length: 100 }, (_, i) => i) });
    expect(formatToolResult(json)).toBe(JSON.stringify(JSON.parse(json), null, 2));
  });

  it('indents JSON arguments and shows partial ones raw', () => {
    expect(formatToolArguments('{"city":"Oslo"}')).toBe('{\n  "city": "Oslo"\n}');
    expect(formatToolArguments('{"city":')).toBe('{"city":');
  });

  it('labels skills that a turn created with a plus', () => {
    expect(skillChipLabel('NEW:Weather')).toBe('+ Weather');
    expect(skillChipLabel('Weather')).toBe('Weather');
  });
});
