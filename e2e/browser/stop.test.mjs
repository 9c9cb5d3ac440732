// Stopping a turn in the browser: the Stop button and Esc while the model's answer is held or a
// shell command runs, and a turn that runs on across a reload of the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  answer,
  contentChunk,
  holdAfter,
  offerOperations,
  routedTo,
  runToolsWithoutAsking,
  sendMessage,
  stopChunk,
  toolCalls,
  useBrowser,
  waitForTurns,
  withApp,
} from './harness.mjs';

useBrowser();

/** Text, then the start of a tool call whose arguments never finish while the gate holds. */
function answerCutInACall() {
  const call = (fn) => ({ choices: [{ delta: { tool_calls: [{ index: 0, ...fn }] } }] });
  const chunks = [
    contentChunk('First part.'),
    call({ id: 'call_cut', type: 'function', function: { name: 'read_file', arguments: '' } }),
    call({ function: { arguments: '{"path":' } }),
    call({ function: { arguments: '"/etc/hostname"}' } }),
    stopChunk('tool_calls'),
  ];
  return holdAfter({ sse: chunks }, 3);
}

/** The stored messages of the one conversation there is. */
async function storedMessages(app) {
  const [conversation] = await app.invoke('conversation_list');
  return app.invoke('conversation_messages', { conversationId: conversation.id });
}

test(
  'Stop ends a held answer, keeps its text and ends its unfinished tool call',
  { timeout: 90_000 },
  async () => {
    await withApp('stop-button', { responses: [answerCutInACall(), answer('Next answer.')] }, async (app) => {
      const { page } = app;
      await sendMessage(page, 'Read the host name');
      await page.getByTestId('markdown').getByText('First part.').waitFor();
      const card = page.getByTestId('tool-call');
      await card.waitFor();
      assert.equal(await card.getAttribute('data-status'), 'running');

      // While the turn runs the send button is the Stop button.
      assert.equal(await page.getByTestId('send-button').count(), 0);
      const stop = page.getByRole('button', { name: 'Stop', exact: true });
      await app.screenshot('chat-stop-button');
      await stop.click();

      await page.getByTestId('message-stopped').waitFor();
      await waitForTurns(page, 1);
      assert.equal(await page.getByTestId('message-stopped').innerText(), 'Stopped');
      assert.equal(await page.getByTestId('message-notice').count(), 0);
      assert.equal(await page.getByTestId('markdown').innerText(), 'First part.');
      assert.doesNotMatch(await page.getByTestId('message-assistant').innerText(), /Error/);
      assert.equal(await card.getAttribute('data-status'), 'cancelled');
      assert.equal(await card.getByTestId('tool-call-status').innerText(), 'Cancelled');
      assert.equal(await stop.count(), 0);
      await app.screenshot('chat-stopped');

      // The core kept what was shown; the call that never ran is not stored.
      const stored = await storedMessages(app);
      assert.deepEqual(
        stored.map((m) => [m.role, m.content]),
        [
          ['user', 'Read the host name'],
          ['assistant', 'First part.'],
        ],
      );

      // The conversation goes on.
      await sendMessage(page, 'Again');
      await waitForTurns(page, 2);
      assert.equal(await page.getByTestId('markdown').nth(1).innerText(), 'Next answer.');
    });
  },
);

test('Esc stops a turn whose shell command runs', { timeout: 90_000 }, async () => {
  const script = {
    responses: [
      routedTo('Ops'),
      toolCalls([{ id: 'call_sleep', name: 'run_command', args: { command: 'sleep 600', timeout: 900 } }]),
      answer('never asked for'),
    ],
  };
  await withApp(
    'stop-escape',
    script,
    async (app) => {
      const { page } = app;
      await sendMessage(page, 'Sleep a while');
      const card = page.getByTestId('tool-call');
      await page.locator('[data-testid="tool-call"][data-status="complete"]').waitFor();
      // Esc from wherever the focus is, the input being locked while the turn runs.
      await page.locator('body').press('Escape');

      await page.getByTestId('message-stopped').waitFor();
      await waitForTurns(page, 1);
      assert.equal(await card.getAttribute('data-status'), 'cancelled');
      const results = page.getByTestId('tool-result');
      await results.getByTestId('tool-result-toggle').click();
      assert.equal(await results.getByTestId('tool-result-text').innerText(), 'Error: Cancelled by the user');
      assert.equal(await page.getByTestId('chat-input').isEnabled(), true);
      // The model was not asked again after the stop (the first request was the router's).
      assert.equal((await app.modelRequests()).length, 2);
    },
    {
      prepare: async (app) => {
        await runToolsWithoutAsking(app);
        await offerOperations(app);
      },
    },
  );
});

test(
  'after a reload a running turn shows as running, ends by itself or by Stop',
  { timeout: 120_000 },
  async () => {
    const held = (gate, ...pieces) => holdAfter(answer(...pieces), 1, gate);
    const script = { responses: [held('first', 'One.', ' Two.'), held('second', 'Three.', ' Never.')] };
    await withApp('stop-after-reload', script, async (app) => {
      const { page } = app;
      const stop = page.getByRole('button', { name: 'Stop', exact: true });

      // A turn that ends while the reloaded page follows it: its whole answer is shown then.
      await sendMessage(page, 'Count to two');
      await page.getByTestId('markdown').getByText('One.').waitFor();
      await page.reload();
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor();
      assert.equal(await page.getByTestId('message-user').innerText(), 'Count to two');
      await stop.waitFor();
      await page.getByTestId('message-running').waitFor();
      await app.screenshot('chat-running-after-reload');
      await app.release('first');
      await stop.waitFor({ state: 'detached' });
      await waitForTurns(page, 1);
      assert.equal(await page.getByTestId('markdown').innerText(), 'One. Two.');
      assert.equal(await page.getByTestId('message-running').count(), 0);
      assert.equal(await page.getByTestId('message-stopped').count(), 0);

      // A turn stopped from the reloaded page: what was stored of it is shown, marked stopped.
      await sendMessage(page, 'Count on');
      await page.getByTestId('markdown').getByText('Three.').waitFor();
      await page.reload();
      await page.getByTestId('message-user').nth(1).waitFor();
      assert.deepEqual(await page.getByTestId('message-user').allInnerTexts(), ['Count to two', 'Count on']);
      await stop.click();
      await page.getByTestId('message-stopped').waitFor();
      await waitForTurns(page, 2);
      assert.deepEqual(await page.getByTestId('markdown').allInnerTexts(), ['One. Two.', 'Three.']);
      assert.equal(await page.getByTestId('message-stopped').count(), 1);
      assert.equal(await page.getByTestId('chat-input').isEnabled(), true);
      const [task] = (await app.invoke('task_list')).filter((t) => t.description === 'Count on');
      assert.equal(task.status, 'cancelled');
    });
  },
);
