import { Component, createContext, type RefObject } from 'preact';
import { useContext, useEffect, useRef, useState } from 'preact/hooks';
import {
  blockOpenAtOnce,
  blockRanges,
  DRAWN_AROUND_FOCUS,
  drawnAtOnce,
  estimatedBlockHeight,
  estimatedHeight,
  REVEAL_MARGIN_PX,
} from '../state/messageWindow';
import type { DisplayMessage } from '../types';
import { MessageView } from './MessageView';

/** Tells a box that stands for messages not drawn yet when it comes near the view. */
export interface Reveal {
  /** Calls `onNear` once, when `element` is near the view; the returned function gives up. */
  watch(element: Element, onNear: () => void): () => void;
}

/** Without a way to tell (no IntersectionObserver), everything is drawn. */
const revealAtOnce: Reveal = {
  watch(_element, onNear) {
    onNear();
    return () => {};
  },
};

const RevealContext = createContext<Reveal>(revealAtOnce);

/**
 * Tells boxes inside a scrolling root that they came near its view, through one
 * IntersectionObserver. What came near is drawn one box per task, the nearest to the view
 * first, so that no task grows long however many boxes came near at once (a block of messages
 * opening, a jump across the conversation).
 */
class Revealer implements Reveal {
  private readonly waiting = new Map<Element, () => void>();
  /** Boxes that came near, with their distance from the view in pixels. */
  private readonly near = new Map<Element, number>();
  private observer: IntersectionObserver | undefined;
  private scheduled = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly root: () => HTMLElement | null) {}

  watch(element: Element, onNear: () => void): () => void {
    this.waiting.set(element, onNear);
    this.observer ??= new IntersectionObserver((entries) => this.cameNear(entries), {
      root: this.root(),
      rootMargin: `${REVEAL_MARGIN_PX}px 0px`,
    });
    this.observer.observe(element);
    return () => {
      this.waiting.delete(element);
      this.near.delete(element);
      this.observer?.unobserve(element);
    };
  }

  dispose(): void {
    clearTimeout(this.timer);
    this.observer?.disconnect();
    this.waiting.clear();
    this.near.clear();
  }

  private cameNear(entries: IntersectionObserverEntry[]): void {
    const view = this.root()?.getBoundingClientRect();
    for (const entry of entries) {
      if (!entry.isIntersecting || !this.waiting.has(entry.target)) continue;
      this.observer?.unobserve(entry.target);
      const box = entry.boundingClientRect;
      const distance = !view
        ? 0
        : box.bottom < view.top
          ? view.top - box.bottom
          : Math.max(0, box.top - view.bottom);
      this.near.set(entry.target, distance);
    }
    this.schedule();
  }

  private schedule(): void {
    if (this.scheduled || this.near.size === 0) return;
    this.scheduled = true;
    this.timer = setTimeout(() => this.revealNearest(), 0);
  }

  private revealNearest(): void {
    this.scheduled = false;
    let nearest: Element | undefined;
    for (const [element, distance] of this.near) {
      if (nearest === undefined || distance < this.near.get(nearest)!) nearest = element;
    }
    if (nearest === undefined) return;
    this.near.delete(nearest);
    const onNear = this.waiting.get(nearest);
    this.waiting.delete(nearest);
    onNear?.();
    this.schedule();
  }
}

/** The Reveal for boxes inside `root`. */
export function useReveal(root: RefObject<HTMLElement>): Reveal {
  const reveal = useRef<Reveal | null>(null);
  useEffect(() => () => (reveal.current as Revealer | null)?.dispose?.(), []);
  reveal.current ??=
    typeof IntersectionObserver === 'undefined' ? revealAtOnce : new Revealer(() => root.current);
  return reveal.current;
}

/** True once the box has come near the view (or from the start when `at once`). */
function useShown(atOnce: boolean, nearFocus: boolean): [boolean, RefObject<HTMLDivElement>] {
  const reveal = useContext(RevealContext);
  const [shown, setShown] = useState(atOnce);
  const box = useRef<HTMLDivElement>(null);
  const visible = shown || nearFocus;
  useEffect(() => {
    if (visible) {
      if (!shown) setShown(true);
      return;
    }
    if (!box.current) return;
    return reveal.watch(box.current, () => setShown(true));
  }, [visible, reveal]);
  return [visible, box];
}

interface Flags {
  /** The index of the message to bring into view. */
  focusIndex?: number;
  editingId?: string;
  highlightedId?: string;
  lastAnswerId?: string;
}

interface MessageSlotProps extends Flags {
  message: DisplayMessage;
  index: number;
  count: number;
}

/** A message, or a box of its estimated height until it comes near the view. */
function MessageSlot({
  message,
  index,
  count,
  focusIndex,
  editingId,
  highlightedId,
  lastAnswerId,
}: MessageSlotProps) {
  const nearFocus = focusIndex !== undefined && Math.abs(index - focusIndex) <= DRAWN_AROUND_FOCUS;
  const [shown, box] = useShown(drawnAtOnce(index, count, focusIndex), nearFocus);
  if (!shown) {
    return (
      <div
        ref={box}
        class="message-placeholder"
        style={{ height: `${estimatedHeight(message)}px` }}
        data-row-id={`m:${message.id}`}
        data-testid="message-placeholder"
      />
    );
  }
  return (
    <div class="message-row" data-row-id={`m:${message.id}`}>
      <MessageView
        message={message}
        last={message.id === lastAnswerId}
        editing={message.id === editingId}
        highlighted={message.id === highlightedId}
      />
    </div>
  );
}

interface BlockProps extends Flags {
  messages: DisplayMessage[];
  start: number;
  count: number;
}

/** Whether a block has to be drawn again: one of its messages, or what marks them, changed. */
function blockChanged(now: BlockProps, next: BlockProps): boolean {
  if (now.messages.length !== next.messages.length || now.start !== next.start) return true;
  for (let i = 0; i < next.messages.length; i++) if (now.messages[i] !== next.messages[i]) return true;
  const holds = (props: BlockProps, id: string | undefined) =>
    id !== undefined && props.messages.some((m) => m.id === id);
  for (const key of ['editingId', 'highlightedId', 'lastAnswerId'] as const) {
    if (now[key] !== next[key] && (holds(next, now[key]) || holds(next, next[key]))) return true;
  }
  const near = (props: BlockProps) =>
    props.focusIndex !== undefined &&
    props.focusIndex >= props.start - DRAWN_AROUND_FOCUS &&
    props.focusIndex < props.start + props.messages.length + DRAWN_AROUND_FOCUS;
  return now.focusIndex !== next.focusIndex && (near(now) || near(next));
}

function BlockView(props: BlockProps) {
  const { messages, start, count, focusIndex } = props;
  const end = start + messages.length;
  const nearFocus =
    focusIndex !== undefined &&
    focusIndex >= start - DRAWN_AROUND_FOCUS &&
    focusIndex < end + DRAWN_AROUND_FOCUS;
  const [open, box] = useShown(blockOpenAtOnce(start, end, count, focusIndex), nearFocus);
  if (!open) {
    return (
      <div
        ref={box}
        class="message-block pending"
        style={{ height: `${estimatedBlockHeight(messages)}px` }}
        data-row-id={`b:${start}`}
        data-testid="message-placeholder"
      />
    );
  }
  return (
    <div class="message-block" data-row-id={`b:${start}`}>
      {messages.map((message, i) => (
        <MessageSlot
          key={message.id}
          message={message}
          index={start + i}
          count={count}
          focusIndex={focusIndex}
          editingId={props.editingId}
          highlightedId={props.highlightedId}
          lastAnswerId={props.lastAnswerId}
        />
      ))}
    </div>
  );
}

/** A block of messages; a streamed token draws only the block of the answer it goes to. */
class Block extends Component<BlockProps> {
  shouldComponentUpdate(next: BlockProps): boolean {
    return blockChanged(this.props, next);
  }

  render() {
    return <BlockView {...this.props} />;
  }
}

interface ListProps extends Flags {
  messages: DisplayMessage[];
  reveal: Reveal;
}

/** The messages of a conversation, drawn as they come near the view. */
export function MessageList({ messages, reveal, ...flags }: ListProps) {
  const count = messages.length;
  return (
    <RevealContext.Provider value={reveal}>
      {blockRanges(count).map(([start, end]) => (
        <Block key={start} messages={messages.slice(start, end)} start={start} count={count} {...flags} />
      ))}
    </RevealContext.Provider>
  );
}

/** Marks: how far from its bottom the view still counts as following the newest text. */
export const STICK_PX = 48;

/**
 * Keeps a scrolling area where the reader is: at the bottom while the reader is there (the
 * newest text stays in view), else with the message at the top of the view where it was,
 * whatever is drawn above it.
 */
export interface ScrollKeeper {
  /** Puts the view back in place after something was drawn. */
  keepPlace(): void;
  onScroll(): void;
  /** From now on the newest text stays in view (a message sent, a conversation opened). */
  followEnd(): void;
  /** Brings a row into the middle of the view and keeps it there while around it is drawn. */
  bringIntoView(rowId: string): boolean;
}

export function useScrollKeeper(area: RefObject<HTMLElement>): ScrollKeeper {
  const keeper = useRef<ScrollKeeper | null>(null);
  keeper.current ??= makeScrollKeeper(area);
  return keeper.current;
}

function makeScrollKeeper(area: RefObject<HTMLElement>): ScrollKeeper {
  const state = {
    current: { stick: true, anchor: undefined as { id: string; offset: number } | undefined, queued: false },
  };

  const rowAtTop = (el: HTMLElement): { id: string; offset: number } | undefined => {
    if (typeof document.elementFromPoint !== 'function') return undefined;
    const box = el.getBoundingClientRect();
    for (const dy of [4, 24, 48, 96]) {
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + dy);
      const row = hit?.closest?.('[data-row-id]') as HTMLElement | null | undefined;
      if (row && el.contains(row)) {
        return { id: row.dataset.rowId!, offset: row.getBoundingClientRect().top - box.top };
      }
    }
    return undefined;
  };

  const row = (el: HTMLElement, id: string) =>
    el.querySelector<HTMLElement>(`[data-row-id="${id.replace(/["\\]/g, '\\$&')}"]`);

  const restore = () => {
    const el = area.current;
    if (!el) return;
    const s = state.current;
    if (s.stick) {
      el.scrollTop = el.scrollHeight;
      return;
    }
    if (!s.anchor) return;
    const anchor = row(el, s.anchor.id);
    if (!anchor) return;
    const delta = anchor.getBoundingClientRect().top - el.getBoundingClientRect().top - s.anchor.offset;
    if (Math.abs(delta) >= 1) el.scrollTop += delta;
  };

  // Requests made while one piece of work draws (a commit, a frame) are served once, right
  // after it and before the browser paints.
  const keepPlace = () => {
    const s = state.current;
    if (s.queued) return;
    s.queued = true;
    queueMicrotask(() => {
      s.queued = false;
      restore();
    });
  };

  const onScroll = () => {
    const el = area.current;
    if (!el) return;
    const s = state.current;
    s.stick = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX;
    s.anchor = s.stick ? undefined : rowAtTop(el);
  };

  const followEnd = () => {
    state.current.stick = true;
    state.current.anchor = undefined;
    keepPlace();
  };

  const bringIntoView = (id: string): boolean => {
    const el = area.current;
    const target = el && row(el, id);
    if (!el || !target) return false;
    target.scrollIntoView?.({ block: 'center' });
    state.current.stick = false;
    state.current.anchor = {
      id,
      offset: target.getBoundingClientRect().top - el.getBoundingClientRect().top,
    };
    return true;
  };

  return { keepPlace, onScroll, followEnd, bringIntoView };
}
