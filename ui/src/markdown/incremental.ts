import type { StateCore, Token } from 'markdown-it';
import { md, renderEnv } from './markdown';
import { normalizeMath } from './normalizeMath';

/*
 * Streaming renders the same message again and again as it grows. Re-rendering it whole
 * makes the work quadratic in its length, so this renderer keeps the HTML of every
 * top-level block, keyed by the block's source text, and re-parses the block structure
 * only from the last block that can have changed. Inline parsing, typesetting and
 * highlighting then run only for blocks whose key is new: normally just the growing one.
 *
 * Two things make a block's HTML depend on more than its own text: link reference
 * definitions and footnotes (a footnote reference is a link only once its definition
 * exists, and footnotes are numbered in order of first reference). Blocks that contain a
 * "[" therefore carry those definitions in their key, and the footnote numbering that a
 * reused block would have produced is replayed.
 */

interface FootnoteState {
  refs?: Record<string, number>;
  list?: Array<{ label?: string; count: number }>;
}

interface RenderEnv {
  docId?: string;
  references?: object;
  footnotes?: FootnoteState;
}

interface BlockEntry {
  html: string;
  /** Footnote labels that the block refers to, in order: replayed when the entry is reused. */
  footnoteRefs: string[];
  /** The processed tokens of the footnote definitions in the block, drawn after the last block. */
  definitions: Token[];
}

interface BlockRecord {
  /** The block's source lines. */
  source: string;
  /** First line and its offset in the whole text; -1 when the block has no line map. */
  startLine: number;
  startOffset: number;
  /** Labels of the footnote definitions in the block, in order. */
  definitionLabels: string[];
  hasBracket: boolean;
  hasFootnoteRef: boolean;
  /** Block tokens not yet inline-processed; dropped after each render. */
  tokens?: Token[];
}

interface ParsedBlocks {
  records: BlockRecord[];
  references?: object;
}

export interface RenderBudget {
  deadline?: number;
  htmlChars?: number;
}

export interface RenderedDocument {
  /** The HTML of every top-level block, in order; joined they give the whole document. */
  blocks: string[];
  /** The footnote section that follows the blocks, or the empty text. */
  footnotes: string;
  /** False when the time ran out: `blocks` then holds only the first blocks, without footnotes. */
  complete: boolean;
}

type CoreRule = (state: StateCore) => void;

const coreRules = (
  md.core.ruler as unknown as {
    __rules__: Array<{ name: string; enabled: boolean; fn: CoreRule }>;
  }
).__rules__;
const footnoteTailRule = coreRules.find((rule) => rule.name === 'footnote_tail')!.fn;
// Everything that the full pipeline runs after the block parse, except moving the
// footnote definitions to the end, which this renderer does once for the whole document.
const blockProcessingRules = coreRules
  .filter((rule) => rule.enabled && !['normalize', 'block', 'footnote_tail'].includes(rule.name))
  .map((rule) => rule.fn);

/** The same line normalisation as the parser's own first step. */
function normalizeNewlines(text: string): string {
  return text.replace(/\r\n?/g, '\n').replace(/\0/g, '\uFFFD');
}

function lineStarts(src: string): number[] {
  const starts = [0];
  for (let at = src.indexOf('\n'); at >= 0; at = src.indexOf('\n', at + 1)) starts.push(at + 1);
  return starts;
}

/** Splits block tokens into top-level blocks: an opening token with everything up to its close. */
function topLevelBlocks(tokens: Token[]): Token[][] {
  const blocks: Token[][] = [];
  let depth = 0;
  let start = 0;
  tokens.forEach((token, i) => {
    depth += token.nesting;
    if (depth === 0) {
      blocks.push(tokens.slice(start, i + 1));
      start = i + 1;
    }
  });
  return blocks;
}

function lineRange(block: Token[]): [number, number] | undefined {
  let first = Infinity;
  let last = -1;
  for (const token of block) {
    if (!token.map) continue;
    first = Math.min(first, token.map[0]);
    last = Math.max(last, token.map[1]);
  }
  return last < 0 ? undefined : [first, last];
}

function parseBlocks(text: string, lineBase: number, offsetBase: number): ParsedBlocks {
  const env: RenderEnv = {};
  const tokens: Token[] = [];
  md.block.parse(text, md, env, tokens);
  const starts = lineStarts(text);
  const records = topLevelBlocks(tokens).map((block): BlockRecord => {
    const range = lineRange(block);
    const definitionLabels = block
      .filter((token) => token.type === 'footnote_reference_open')
      .map((token) => token.meta.label as string);
    const source = range
      ? text.slice(starts[range[0]], range[1] < starts.length ? starts[range[1]] : text.length)
      : `\u0000footnote:${definitionLabels.join()}`;
    return {
      source,
      startLine: range ? range[0] + lineBase : -1,
      startOffset: range ? starts[range[0]] + offsetBase : -1,
      definitionLabels,
      hasBracket: source.includes('['),
      hasFootnoteRef: source.includes('[^'),
      tokens: block,
    };
  });
  return { records, references: env.references };
}

function firstDifference(a: string, b: string): number {
  if (b.startsWith(a)) return a.length;
  let i = 0;
  while (i < a.length && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

/**
 * Whether a new top-level block still starts where `record` started: the parser decides
 * that from the block's first line and the one after it (a table needs its delimiter row),
 * so both must lie, complete, before the first changed character.
 */
function startIsSettled(record: BlockRecord, src: string, changedAt: number): boolean {
  if (record.startLine < 0) return false;
  const firstEnd = src.indexOf('\n', record.startOffset);
  if (firstEnd < 0) return false;
  const secondEnd = src.indexOf('\n', firstEnd + 1);
  return secondEnd >= 0 && secondEnd < changedAt;
}

/** Takes the footnote definitions out of a block, as they are drawn after the last block. */
function splitDefinitions(block: Token[]): [Token[], Token[]] {
  const body: Token[] = [];
  const definitions: Token[] = [];
  let depth = 0;
  for (const token of block) {
    if (token.type === 'footnote_reference_open') depth++;
    (depth > 0 ? definitions : body).push(token);
    if (token.type === 'footnote_reference_close') depth--;
  }
  return [body, definitions];
}

function footnoteRefLabels(block: Token[]): string[] {
  const labels: string[] = [];
  for (const token of block) {
    for (const child of token.children ?? []) {
      if (child.type === 'footnote_ref') labels.push(child.meta.label);
    }
  }
  return labels;
}

/** Applies the numbering effect of a reused block's footnote references, as parsing it would. */
function replayFootnoteRefs(footnotes: FootnoteState, labels: string[]): void {
  const refs = footnotes.refs!;
  for (const label of labels) {
    const list = (footnotes.list ??= []);
    const key = `:${label}`;
    if (refs[key] < 0) {
      refs[key] = list.length;
      list.push({ label, count: 0 });
    }
    list[refs[key]].count++;
  }
}

/**
 * Renders a growing message block by block. `render` always answers exactly what
 * `renderMarkdown` answers for the same text, split into blocks.
 */
export class IncrementalMarkdown {
  private cache = new Map<string, BlockEntry>();
  private footnoteCache = { key: '', html: '' };
  private previous: { src: string; records: BlockRecord[] } | undefined;
  // Link reference definitions produce no tokens, so once a text has had one the block
  // structure is parsed whole, which collects them all.
  private referencesSeen = false;
  private references: object | undefined;

  constructor(readonly docId?: string) {}

  /**
   * Renders `content`. Given a budget, it stops before the next block that needs rendering
   * once the deadline (a `performance.now()` time) has passed or the newly rendered HTML has
   * reached `htmlChars` (having rendered at least one block), and answers the blocks so far;
   * calling it again goes on from there.
   */
  render(content: string, budget: RenderBudget = {}): RenderedDocument {
    const deadline = budget.deadline ?? Infinity;
    const htmlChars = budget.htmlChars ?? Infinity;
    const src = normalizeNewlines(normalizeMath(content));
    const records = this.blocksOf(src);
    this.previous = { src, records };

    const env: RenderEnv = renderEnv(this.docId);
    if (this.references) env.references = this.references;
    const labels = records.flatMap((record) => record.definitionLabels);
    if (labels.length > 0) {
      env.footnotes = { refs: {} };
      for (const label of labels) env.footnotes.refs![`:${label}`] = -1;
    }

    const used = new Map<string, BlockEntry>();
    const blocks: string[] = [];
    const definitionParts: Array<{ key: string; tokens: Token[] }> = [];
    let referencesKey: string | undefined;
    let renderedAny = false;
    let renderedChars = 0;
    let complete = true;

    for (const record of records) {
      let key = record.source;
      if (record.hasBracket) {
        referencesKey ??= JSON.stringify(env.references ?? {});
        key += `\u0000${referencesKey}`;
        if (record.hasFootnoteRef) key += `\u0000${JSON.stringify(env.footnotes ?? null)}`;
      }
      let entry = used.get(key) ?? this.cache.get(key);
      if (entry) {
        if (env.footnotes) replayFootnoteRefs(env.footnotes, entry.footnoteRefs);
      } else {
        if (renderedAny && (renderedChars >= htmlChars || performance.now() > deadline)) {
          complete = false;
          break;
        }
        entry = this.renderBlock(record, env);
        renderedAny = true;
        renderedChars += entry.html.length;
      }
      used.set(key, entry);
      if (entry.definitions.length > 0) definitionParts.push({ key, tokens: entry.definitions });
      if (entry.html !== '') blocks.push(entry.html);
    }

    for (const record of records) record.tokens = undefined;
    if (!complete) {
      // Keep what the blocks not reached yet may still find.
      for (const [key, entry] of used) this.cache.set(key, entry);
      return { blocks, footnotes: '', complete };
    }
    this.cache = used;
    return { blocks, footnotes: this.renderFootnotes(env, definitionParts), complete };
  }

  private blocksOf(src: string): BlockRecord[] {
    const previous = this.previous;
    if (previous && !this.referencesSeen) {
      const changedAt = firstDifference(previous.src, src);
      let restart = previous.records.length - 1;
      while (restart >= 0 && !startIsSettled(previous.records[restart], src, changedAt)) restart--;
      if (restart >= 0) {
        const from = previous.records[restart];
        const tail = parseBlocks(src.slice(from.startOffset), from.startLine, from.startOffset);
        if (!tail.references) return previous.records.slice(0, restart).concat(tail.records);
      }
    }
    const parsed = parseBlocks(src, 0, 0);
    this.references = parsed.references;
    if (parsed.references) this.referencesSeen = true;
    return parsed.records;
  }

  private renderBlock(record: BlockRecord, env: RenderEnv): BlockEntry {
    // A block kept from an earlier render has given its tokens away; its text parses alone
    // into the same block.
    const state = new md.core.State('', md, env);
    let block = record.tokens;
    if (!block && record.startLine < 0) {
      // A footnote definition without content.
      block = [
        new state.Token('footnote_reference_open', '', 1),
        new state.Token('footnote_reference_close', '', -1),
      ];
      block[0].meta = { label: record.definitionLabels[0] };
    } else if (!block) {
      block = [];
      md.block.parse(record.source, md, {}, block);
    }
    state.tokens = block;
    for (const rule of blockProcessingRules) rule(state);
    const footnoteRefs = footnoteRefLabels(block);
    const [body, definitions] = splitDefinitions(block);
    return { html: md.renderer.render(body, md.options, env), footnoteRefs, definitions };
  }

  private renderFootnotes(env: RenderEnv, definitions: Array<{ key: string; tokens: Token[] }>): string {
    if (!env.footnotes?.list?.length) return '';
    const key = JSON.stringify(env.footnotes) + definitions.map((d) => `\u0001${d.key}`).join('');
    if (key !== this.footnoteCache.key) {
      const state = new md.core.State('', md, env);
      state.tokens = definitions.flatMap((d) => d.tokens);
      footnoteTailRule(state);
      this.footnoteCache = { key, html: md.renderer.render(state.tokens, md.options, env) };
    }
    return this.footnoteCache.html;
  }
}
