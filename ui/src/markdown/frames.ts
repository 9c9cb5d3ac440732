/** Runs each queued task once at the next animation frame, however often it was queued. */
const queued = new Set<() => void>();
let frame: number | undefined;

function runFrame(): void {
  frame = undefined;
  const tasks = [...queued];
  queued.clear();
  for (const task of tasks) {
    try {
      task();
    } catch (err) {
      console.error('Frame task failed:', err);
    }
  }
}

export function onNextFrame(task: () => void): void {
  queued.add(task);
  frame ??= requestAnimationFrame(runFrame);
}

export function cancelFrameTask(task: () => void): void {
  queued.delete(task);
}

const afterFrameTasks: Array<() => void> = [];
let afterFrame: MessageChannel | undefined;

/**
 * Runs `task` in a new task. Queued from an animation-frame callback it runs once the
 * browser has finished that frame (style, layout, paint), so the time until then is the
 * frame's whole cost.
 */
export function afterRendering(task: () => void): void {
  if (!afterFrame) {
    afterFrame = new MessageChannel();
    afterFrame.port1.onmessage = () => afterFrameTasks.shift()?.();
  }
  afterFrameTasks.push(task);
  afterFrame.port2.postMessage(null);
}
