import { Store } from './store';

/** How long a note stays. */
export const TOAST_MS = 6000;

export interface ToastSnapshot {
  /** The note shown at the foot of the page; `id` tells one from the next. */
  toast?: { id: number; text: string };
}

/** Short notes to the user (a copy done, an export that failed), one at a time. */
export class ToastState extends Store<ToastSnapshot> {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private count = 0;

  constructor() {
    super({});
  }

  show(text: string): void {
    clearTimeout(this.timer);
    const id = ++this.count;
    this.set({ toast: { id, text } });
    this.timer = setTimeout(() => {
      if (this.state.toast?.id === id) this.set({ toast: undefined });
    }, TOAST_MS);
  }

  dismiss(): void {
    clearTimeout(this.timer);
    this.set({ toast: undefined });
  }
}
