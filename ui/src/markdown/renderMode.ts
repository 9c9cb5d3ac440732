/**
 * How a growing message is drawn. "incremental" (the page's only mode) renders at most
 * once per animation frame and reuses finished blocks; "per-token" renders the whole
 * message on every change, which the rendering benchmark uses as its baseline.
 */
export type RenderMode = 'incremental' | 'per-token';

let mode: RenderMode = 'incremental';

export function renderMode(): RenderMode {
  return mode;
}

export function setRenderMode(next: RenderMode): void {
  mode = next;
}
