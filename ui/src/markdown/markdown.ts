import MarkdownIt from 'markdown-it';

import footnote from 'markdown-it-footnote';
import taskLists from 'markdown-it-task-lists';
import hljs from 'highlight.js/lib/common';
import { escapeHtml } from './escape';
import { safeUrl } from './links';
import { displayMath, mathPlugin } from './mathPlugin';
import { normalizeMath } from './normalizeMath';

function highlightFence(code: string, lang: string): string {
  if (lang !== '' && hljs.getLanguage(lang)) {
    try {
      const html = hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
      return `<pre><code class="hljs language-${escapeHtml(lang)}">${html}</code></pre>\n`;
    } catch {
      // Fall through to plain text: a highlighter fault must not break the message.
    }
  }
  const cls = lang === '' ? '' : ` class="language-${escapeHtml(lang)}"`;
  return `<pre><code${cls}>${escapeHtml(code)}</code></pre>\n`;
}

function createMarkdown(): MarkdownIt {
  const md = new MarkdownIt({ html: false, linkify: true, typographer: false });
  md.use(footnote).use(taskLists, { enabled: false }).use(mathPlugin);
  // Footnotes as GitHub writes them: only `[^label]` references, no inline `^[...]` notes.
  md.inline.ruler.disable(['footnote_inline']);

  // Bare links as GitHub finds them: http(s)://, www. and e-mail addresses.
  md.linkify.set({ fuzzyLink: false, fuzzyEmail: true, fuzzyIP: false });
  md.linkify.add('ftp:', null).add('//', null);
  md.linkify.add('www.', {
    validate(text, pos, self) {
      const re = new RegExp(`^${self.re.src_host_port_strict}${self.re.src_path}`, 'i');
      const m = re.exec(text.slice(pos));
      return m ? m[0].length : 0;
    },
    normalize(match) {
      match.url = `http://${match.url}`;
    },
  });

  // Every link is kept as a link; its target is filtered when it is drawn.
  md.validateLink = () => true;

  const rules = md.renderer.rules;
  rules.link_open = (tokens, idx, options, _env, self) => {
    const token = tokens[idx];
    token.attrSet('href', safeUrl(token.attrGet('href') ?? ''));
    token.attrSet('target', '_blank');
    token.attrSet('rel', 'noopener noreferrer');
    return self.renderToken(tokens, idx, options);
  };
  const image = rules.image!;
  rules.image = (tokens, idx, options, env, self) => {
    const token = tokens[idx];
    token.attrSet('src', safeUrl(token.attrGet('src') ?? ''));
    return image(tokens, idx, options, env, self);
  };
  // Wide tables scroll sideways inside their own frame.
  rules.table_open = (tokens, idx, options, _env, self) =>
    `<div class="table-frame">\n${self.renderToken(tokens, idx, options)}`;
  rules.table_close = (tokens, idx, options, _env, self) =>
    `${self.renderToken(tokens, idx, options)}</div>\n`;
  rules.fence = (tokens, idx) => {
    const token = tokens[idx];
    const info = token.info ? md.utils.unescapeAll(token.info).trim() : '';
    const lang = info.split(/\s+/)[0];
    if (lang === 'math') return displayMath(token.content);
    return highlightFence(token.content, lang);
  };
  return md;
}

export const md = createMarkdown();

export function renderEnv(docId: string | undefined): Record<string, unknown> {
  return docId === undefined ? {} : { docId };
}

/** The whole Markdown pass over a message's text, in one go. */
export function renderMarkdown(content: string, docId?: string): string {
  return md.render(normalizeMath(content), renderEnv(docId));
}

// Small samples of what answers hold. Rendering them once, a piece at a time while the page
// is idle, compiles the parser, typesetter and highlighter before the first answer comes,
// so that its first drawing is not the slowest.
const WARM_UP_SAMPLES = [
  '# Title\n\nSome *text* with `code`, a [link](https://example.com) and ~~more~~.\n\n- one\n- [x] two',
  'Inline $x^2 + \\alpha_i$ and $$\\sqrt{2}$$ here.',
  '$$\n\\sum_{i=1}^{n} \\frac{a_i}{b_i} = \\int_0^\\infty f(x)\\,dx\n$$',
  '| a | b |\n|---|--:|\n| 1 | $y$ |\n\nNote[^1].\n\n[^1]: A note.',
  '```python\ndef f(x):\n    return [x * 2 for x in range(10)]\n```',
];

export function warmUpRenderer(schedule: (task: () => void) => void = (task) => setTimeout(task, 100)): void {
  const next = (i: number) => {
    if (i >= WARM_UP_SAMPLES.length) return;
    schedule(() => {
      renderMarkdown(WARM_UP_SAMPLES[i]);
      next(i + 1);
    });
  };
  next(0);
}
