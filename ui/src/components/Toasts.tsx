import type { ConversationListState } from '../state/conversationListState';
import { conversationTitle } from '../state/conversations';
import { useStoreValue } from '../state/store';
import type { ToastState } from '../state/toastState';
import { CloseIcon } from './icons';

/** The notes at the foot of the page: a deletion that can still be undone, and short news. */
export function Toasts({
  conversations,
  toasts,
}: {
  conversations: ConversationListState;
  toasts: ToastState;
}) {
  const pending = useStoreValue(conversations, (s) => s.pendingDelete);
  const toast = useStoreValue(toasts, (s) => s.toast);
  return (
    <div class="toasts" aria-live="polite">
      {pending && (
        <div class="toast" role="status" data-testid="undo-toast">
          <span class="toast-text">Deleted “{conversationTitle(pending)}”</span>
          <button
            type="button"
            class="toast-button"
            data-testid="undo-delete"
            onClick={() => conversations.undoDelete()}
          >
            Undo
          </button>
        </div>
      )}
      {toast && (
        <div class="toast" role="status" data-testid="toast" key={toast.id}>
          <span class="toast-text">{toast.text}</span>
          <button
            type="button"
            class="icon-button toast-close"
            aria-label="Dismiss"
            onClick={() => toasts.dismiss()}
          >
            <CloseIcon size={14} />
          </button>
        </div>
      )}
    </div>
  );
}
