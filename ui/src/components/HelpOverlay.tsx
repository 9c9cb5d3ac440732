import { useEffect, useRef } from 'preact/hooks';
import { SHORTCUT_LIST } from '../keyboard';
import { CloseIcon } from './icons';

/** The keyboard shortcuts, over the page until Esc or the close button. */
export function HelpOverlay({ onClose }: { onClose(): void }) {
  const close = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    close.current?.focus();
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.isComposing) return;
      event.preventDefault();
      onClose();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => {
      document.removeEventListener('keydown', onKeyDown);
      before?.focus?.();
    };
  }, []);

  return (
    <div
      class="overlay"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        class="dialog help-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="help-title"
        data-testid="shortcut-help"
      >
        <div class="dialog-header">
          <h2 id="help-title" class="view-title">
            Keyboard shortcuts
          </h2>
          <button
            ref={close}
            type="button"
            class="close-button"
            aria-label="Close"
            data-testid="shortcut-help-close"
            onClick={onClose}
          >
            <CloseIcon />
          </button>
        </div>
        <dl class="shortcut-list">
          {SHORTCUT_LIST.map(({ keys, what }) => (
            <div key={what} class="shortcut" data-testid="shortcut">
              <dt>
                {keys.map((key, i) => (
                  <span key={key}>
                    {i > 0 && <span class="key-plus">+</span>}
                    <kbd>{key}</kbd>
                  </span>
                ))}
              </dt>
              <dd>{what}</dd>
            </div>
          ))}
        </dl>
      </div>
    </div>
  );
}
