// Events lost between the core and the page: the browser's event stream is cut while a turn
// streams on. Resumed in time, the page gets every event; after more frames than the server
// remembers, the answer ends with a note and the input is free again, and once the turn has
// ended the conversation is read again from the store.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  WAIT_MS,
  contentChunk,
  sendMessage,
  stopChunk,
  useBrowser,
  waitForTurns,
  withApp,
} from './harness.mjs';

useBrowser();

const LOST_NOTE = 'Some updates of this answer were lost on the way; it may be incomplete.';
// More frames than the server keeps for a reader that reconnects.
const MORE_THAN_REMEMBERED = 5000;

/** An answer that stops after its first piece until the gate "held" opens, then sends the rest. */
function heldAnswer(first, rest) {
  const chunks = [contentChunk(first), ...rest.map(contentChunk), stopChunk()];
  const position = Buffer.byteLength(`data: ${JSON.stringify(chunks[0])}\n\n`);
  return { responses: [{ sse: chunks, gates: { held: position } }] };
}

/**
 * Sends a message and, once its first piece is shown, cuts the page off while the rest of
 * the turn happens; then lets the page reconnect.
 */
async function finishTurnCutOff(app) {
  const { page } = app;
  await sendMessage(page, 'Tell me everything');
  await page.getByTestId('markdown').getByText('First part.').waitFor();
  const events = await app.openEvents();
  try {
    app.relay.cut();
    await app.release('held');
    await events.until((frame) => frame.payload?.event === 'done');
  } finally {
    events.close();
  }
  // The page saw nothing of the rest meanwhile.
  assert.equal(await page.getByTestId('markdown').innerText(), 'First part.');
  app.relay.mend();
}

test('a cut event stream resumes where it stopped', { timeout: 90_000 }, async () => {
  await withApp(
    'events-resumed',
    heldAnswer('First part.', [' Second', ' part.']),
    async (app) => {
      const { page } = app;
      await finishTurnCutOff(app);
      await waitForTurns(page, 1);
      assert.equal(await page.getByTestId('markdown').innerText(), 'First part. Second part.');
      assert.equal(await page.getByTestId('message-notice').count(), 0);
    },
    { relay: true },
  );
});

test(
  'an answer whose events the server no longer remembers ends with a note',
  { timeout: 120_000 },
  async () => {
    const rest = Array.from({ length: MORE_THAN_REMEMBERED }, (_, i) => ` w${i}`);
    await withApp(
      'events-lost',
      heldAnswer('First part.', rest),
      async (app) => {
        const { page } = app;
        await finishTurnCutOff(app);
        const notice = page.getByTestId('message-notice');
        await notice.waitFor();
        assert.equal(await notice.innerText(), LOST_NOTE);
        // The input is free at once, whatever became of the turn.
        assert.equal(await page.getByTestId('chat-input').isEnabled(), true);
        // Once the turn has ended, its conversation is read again from the store: the whole
        // answer, the note kept.
        const last = `w${MORE_THAN_REMEMBERED - 1}`;
        await page.waitForFunction(
          (end) => document.querySelector('[data-testid="markdown"]')?.innerText.trim().endsWith(end),
          last,
          { timeout: WAIT_MS },
        );
        await waitForTurns(page, 1);
        assert.equal(await page.getByTestId('markdown').innerText(), `First part.${rest.join('')}`);
        assert.equal(await notice.innerText(), LOST_NOTE);
        await app.screenshot('chat-updates-lost');
      },
      { relay: true },
    );
  },
);
