/**
 * Resolves in a task of its own: work after it no longer lengthens the task that awaited it
 * (a message port, which unlike a timer is never clamped or throttled to 4 ms).
 */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof MessageChannel === 'undefined') {
      setTimeout(resolve, 0);
      return;
    }
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}
