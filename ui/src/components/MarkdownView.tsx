import { createContext } from 'preact';
import { useContext, useLayoutEffect, useRef } from 'preact/hooks';
import { MarkdownDom } from '../markdown/markdownDom';

/** Told whenever drawn Markdown changed size, so that the chat can keep to its bottom. */
export const ContentDrawn = createContext<() => void>(() => {});

interface Props {
  content: string;
  /** Makes footnote anchors unique to this message. */
  docId?: string;
}

// A refused link keeps an empty target; followed in a new window it would open the page
// itself again, so a click on it does nothing.
function ignoreRefusedLink(event: MouseEvent) {
  const link = (event.target as Element | null)?.closest?.('a');
  if (link && link.getAttribute('href') === '') event.preventDefault();
}

/** The assistant's text as Markdown with mathematics and highlighted code. */
export function MarkdownView({ content, docId }: Props) {
  const element = useRef<HTMLDivElement>(null);
  const dom = useRef<MarkdownDom | null>(null);
  const onDrawn = useContext(ContentDrawn);
  const latestOnDrawn = useRef(onDrawn);
  latestOnDrawn.current = onDrawn;

  useLayoutEffect(() => {
    const view = new MarkdownDom(element.current!, docId, () => latestOnDrawn.current());
    dom.current = view;
    return () => view.dispose();
  }, [docId]);

  useLayoutEffect(() => {
    dom.current!.update(content);
  }, [content, docId]);

  return (
    <div
      class="markdown-body"
      ref={element}
      data-testid="markdown"
      onClick={ignoreRefusedLink}
      onAuxClick={ignoreRefusedLink}
    />
  );
}
