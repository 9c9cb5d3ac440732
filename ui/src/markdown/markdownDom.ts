import { IncrementalMarkdown } from './incremental';
import { renderMarkdown } from './markdown';
import { afterRendering, cancelFrameTask, onNextFrame } from './frames';
import { morphRun } from './morph';
import { renderMode } from './renderMode';

// A growing message is drawn again no sooner than this many times the cost of its last
// drawing, so that drawing takes at most about an eighth of the main thread however long
// the message gets; short messages still redraw every frame.
const PACE_FACTOR = 8;

// Rendering stops after the block that exhausts this budget and goes on at the next frame,
// so that a burst of new text never makes one long task. The HTML size stands for the
// browser's own work (style, layout, paint), which grows with it.
const DRAW_BUDGET_MS = 4;
const DRAW_BUDGET_HTML = 2500;

// Renderers of recent messages, so that a message drawn again (after a view switch)
// reuses its rendered blocks.
const RECENT_RENDERERS = 20;
const renderers = new Map<string, IncrementalMarkdown>();

function rendererFor(docId: string | undefined): IncrementalMarkdown {
  if (docId === undefined) return new IncrementalMarkdown();
  const renderer = renderers.get(docId) ?? new IncrementalMarkdown(docId);
  renderers.delete(docId);
  renderers.set(docId, renderer);
  if (renderers.size > RECENT_RENDERERS) renderers.delete(renderers.keys().next().value!);
  return renderer;
}

interface DrawnBlock {
  html: string;
  nodes: ChildNode[];
}

function parseNodes(html: string): ChildNode[] {
  const template = document.createElement('template');
  template.innerHTML = html;
  return Array.from(template.content.childNodes);
}

/**
 * Keeps an element's content equal to the rendered Markdown of a text. After the first
 * drawing, changes are drawn at an animation frame (paced by the cost of drawing), and
 * only blocks whose HTML changed are replaced in the document, so a streaming message
 * costs work in proportion to its growing end rather than to its length.
 */
export class MarkdownDom {
  private readonly renderer: IncrementalMarkdown;
  private drawn: DrawnBlock[] = [];
  private footnotes: DrawnBlock = { html: '', nodes: [] };
  private content: string | undefined;
  private drawnContent: string | undefined;
  private started = false;
  private scheduled = false;
  private disposed = false;
  private nextDrawAt = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private readonly drawAtFrame = () => this.drawPaced();

  constructor(
    private readonly element: HTMLElement,
    docId: string | undefined,
    private readonly onDrawn: () => void = () => {},
  ) {
    this.renderer = rendererFor(docId);
  }

  update(content: string): void {
    this.content = content;
    this.markPending(true);
    if (renderMode() === 'per-token') {
      this.element.innerHTML = renderMarkdown(content, this.renderer.docId);
      this.drawnContent = content;
      this.markPending(false);
      this.onDrawn();
    } else if (!this.started) {
      // The first drawing is immediate, so that a message never shows up empty.
      this.started = true;
      this.draw();
    } else {
      this.schedule();
    }
  }

  dispose(): void {
    this.disposed = true;
    clearTimeout(this.timer);
    cancelFrameTask(this.drawAtFrame);
  }

  /** `data-pending` tells that newer text is still to be drawn (tests wait on it). */
  private markPending(pending: boolean): void {
    if (pending === this.element.hasAttribute('data-pending')) return;
    if (pending) this.element.setAttribute('data-pending', '');
    else this.element.removeAttribute('data-pending');
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    const wait = this.nextDrawAt - performance.now();
    if (wait <= 0) onNextFrame(this.drawAtFrame);
    else this.timer = setTimeout(() => onNextFrame(this.drawAtFrame), wait);
  }

  private drawPaced(): void {
    this.scheduled = false;
    if (this.disposed) return;
    const start = performance.now();
    this.draw();
    afterRendering(() => {
      this.nextDrawAt = Math.max(this.nextDrawAt, start + (performance.now() - start) * PACE_FACTOR);
    });
  }

  private draw(): void {
    const content = this.content ?? '';
    if (content === this.drawnContent) {
      this.markPending(false);
      return;
    }
    const { blocks, footnotes, complete } = this.renderer.render(content, {
      deadline: performance.now() + DRAW_BUDGET_MS,
      htmlChars: DRAW_BUDGET_HTML,
    });
    this.drawnContent = complete ? content : undefined;
    this.markPending(!complete);
    const next: DrawnBlock[] = [];
    blocks.forEach((html, i) => {
      const old = this.drawn[i];
      if (old && old.html === html) {
        next.push(old);
        return;
      }
      const anchor = old?.nodes[0] ?? this.firstNodeAfter(i) ?? null;
      next.push({ html, nodes: morphRun(this.element, old?.nodes ?? [], parseNodes(html), anchor) });
    });
    const rest = this.drawn.slice(blocks.length);
    if (complete) {
      for (const old of rest) for (const node of old.nodes) node.remove();
    } else {
      // Blocks not reached yet keep their earlier drawing until the next frame gets to them.
      next.push(...rest);
    }
    this.drawn = next;
    if (complete && footnotes !== this.footnotes.html) {
      const nodes = morphRun(this.element, this.footnotes.nodes, parseNodes(footnotes), null);
      this.footnotes = { html: footnotes, nodes };
    }
    this.onDrawn();
    if (!complete) {
      this.nextDrawAt = 0;
      this.schedule();
    }
  }

  /** The first node drawn for a block after index `i`, or for the footnotes. */
  private firstNodeAfter(i: number): ChildNode | undefined {
    for (let j = i + 1; j < this.drawn.length; j++) {
      if (this.drawn[j].nodes.length > 0) return this.drawn[j].nodes[0];
    }
    return this.footnotes.nodes[0];
  }
}
