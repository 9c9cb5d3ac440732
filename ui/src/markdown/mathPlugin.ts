import type MarkdownIt from 'markdown-it';
import type { StateBlock, StateInline } from 'markdown-it';
import katex from 'katex';
import { escapeHtml } from './escape';

const DOLLAR = 0x24;

/**
 * Typesets TeX; faulty input is drawn leniently (source in red) and never throws. Only
 * KaTeX's HTML is kept: its hidden MathML copy costs more layout time than everything else
 * in a long answer, so the formula's source is its accessible name instead.
 */
export function typeset(tex: string, displayMode: boolean): string {
  const key = `${displayMode ? 'D' : 'I'}${tex}`;
  const known = typesetCache.get(key);
  if (known !== undefined) return known;
  const html = typesetAnew(tex, displayMode);
  typesetCache.set(key, html);
  if (typesetCache.size > TYPESET_CACHE_SIZE) typesetCache.delete(typesetCache.keys().next().value!);
  return html;
}

// A growing paragraph or table is rendered again and again with the same formulas in it;
// typesetting is the costly part, and its result depends on nothing but the source.
const TYPESET_CACHE_SIZE = 2000;
const typesetCache = new Map<string, string>();

function typesetAnew(tex: string, displayMode: boolean): string {
  let html: string;
  try {
    html = katex.renderToString(tex, {
      displayMode,
      throwOnError: false,
      errorColor: '#cc0000',
      strict: 'ignore',
      output: 'html',
    });
  } catch (err) {
    // Only non-parse failures (for example exhausted limits) get here.
    const title = escapeHtml(err instanceof Error ? err.message : String(err));
    return `<span class="katex-error" title="${title}" style="color:#cc0000">${escapeHtml(tex)}</span>`;
  }
  if (html.startsWith('<span class="katex-error"')) return html;
  return `<span class="math" role="img" aria-label="${escapeHtml(tex.trim())}">${html}</span>`;
}

export function displayMath(tex: string): string {
  return `<div class="math-display">${typeset(tex, true)}</div>\n`;
}

function dollarRun(src: string, pos: number, max: number): number {
  let end = pos;
  while (end < max && src.charCodeAt(end) === DOLLAR) end++;
  return end - pos;
}

/** `$...$` and `$$...$$` inside a line: the opening run pairs with the next run of equal length. */
function inlineMath(state: StateInline, silent: boolean): boolean {
  const { src, posMax } = state;
  const start = state.pos;
  if (src.charCodeAt(start) !== DOLLAR) return false;
  const size = dollarRun(src, start, posMax);
  if (size > 2) {
    if (!silent) state.pending += src.slice(start, start + size);
    state.pos += size;
    return true;
  }
  let scan = start + size;
  while (scan < posMax) {
    const next = src.indexOf('$', scan);
    if (next < 0 || next >= posMax) break;
    const run = dollarRun(src, next, posMax);
    if (run === size) {
      if (!silent) {
        const token = state.push('math_inline', 'math', 0);
        token.markup = src.slice(start, start + size);
        token.content = src.slice(start + size, next);
      }
      state.pos = next + size;
      return true;
    }
    scan = next + run;
  }
  // No partner: the dollars are ordinary text.
  if (!silent) state.pending += src.slice(start, start + size);
  state.pos += size;
  return true;
}

function isDollarFence(state: StateBlock, line: number): boolean {
  const start = state.bMarks[line] + state.tShift[line];
  const end = state.eMarks[line];
  return state.src.slice(start, end).trim() === '$$';
}

/** A line holding only `$$` opens a display block that runs to the next such line. */
function blockMath(state: StateBlock, startLine: number, endLine: number, silent: boolean): boolean {
  if (state.sCount[startLine] - state.blkIndent >= 4) return false;
  if (!isDollarFence(state, startLine)) return false;
  if (silent) return true;

  let nextLine = startLine;
  let closed = false;
  for (;;) {
    nextLine++;
    if (nextLine >= endLine) break;
    const lineStart = state.bMarks[nextLine] + state.tShift[nextLine];
    if (lineStart < state.eMarks[nextLine] && state.sCount[nextLine] < state.blkIndent) break;
    if (state.sCount[nextLine] - state.blkIndent >= 4) continue;
    if (isDollarFence(state, nextLine)) {
      closed = true;
      break;
    }
  }

  const indent = state.sCount[startLine];
  state.line = nextLine + (closed ? 1 : 0);
  const token = state.push('math_block', 'math', 0);
  token.block = true;
  token.content = state.getLines(startLine + 1, nextLine, indent, true);
  token.markup = '$$';
  token.map = [startLine, state.line];
  return true;
}

export function mathPlugin(md: MarkdownIt): void {
  md.inline.ruler.after('escape', 'math_inline', inlineMath);
  md.block.ruler.before('fence', 'math_block', blockMath, {
    alt: ['paragraph', 'reference', 'blockquote', 'list'],
  });
  md.renderer.rules.math_inline = (tokens, idx) => typeset(tokens[idx].content, false);
  md.renderer.rules.math_block = (tokens, idx) => displayMath(tokens[idx].content);
}
