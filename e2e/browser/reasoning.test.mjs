// The model's reasoning and token counts in the browser: the Thinking block while it streams,
// folded away once the answer begins, back when the conversation is opened again; the usage
// line under the answer; the switch that asks the service for the counts.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  WAIT_MS,
  answer,
  contentChunk,
  holdAfter,
  sendMessage,
  stopChunk,
  useBrowser,
  waitForTurns,
  withApp,
} from './harness.mjs';

useBrowser();

const reasoningChunk = (reasoning_content) => ({ choices: [{ delta: { reasoning_content } }] });
const usageChunk = { choices: [], usage: { prompt_tokens: 30, completion_tokens: 7, total_tokens: 37 } };

/** A reasoning model's answer, held after its reasoning until the test releases "thinking". */
const thoughtOut = holdAfter(
  {
    sse: [
      reasoningChunk('Weighing '),
      reasoningChunk('the options.'),
      contentChunk('The **answer**.'),
      stopChunk(),
      usageChunk,
    ],
  },
  2,
  'thinking',
);

test(
  'the Thinking block streams, folds away when the answer begins and comes back on reopening',
  { timeout: 120_000 },
  async () => {
    await withApp('reasoning', { responses: [thoughtOut, answer('Something else.')] }, async (app) => {
      const { page } = app;
      await sendMessage(page, 'Which option?');
      const block = page.getByTestId('thinking');
      await page
        .locator('[data-testid="thinking"][data-thinking="true"][open]')
        .waitFor({ timeout: WAIT_MS });
      await page.getByTestId('thinking-text').getByText('Weighing the options.').waitFor();
      assert.equal(await page.getByTestId('thinking-toggle').innerText(), 'Thinking…');
      assert.equal(await page.getByTestId('markdown').count(), 0);
      await app.screenshot('reasoning-thinking');

      await app.release('thinking');
      await waitForTurns(page, 1);
      assert.equal(await page.getByTestId('markdown').innerText(), 'The answer.');
      assert.equal(await block.getAttribute('open'), null, 'closed once the answer began');
      assert.match(await page.getByTestId('thinking-toggle').innerText(), /^Thought for /);
      assert.equal(await page.getByTestId('message-usage').innerText(), '37 tokens (30 in, 7 out)');
      // The user can look again.
      await page.getByTestId('thinking-toggle').click();
      assert.notEqual(await block.getAttribute('open'), null);
      assert.equal(await page.getByTestId('thinking-text').innerText(), 'Weighing the options.');
      await app.screenshot('reasoning-answered');

      // Another conversation, then the first one again: its reasoning and counts come back.
      await page.getByTestId('nav-new-chat').click();
      await sendMessage(page, 'Something else');
      await waitForTurns(page, 1);
      assert.equal(await page.getByTestId('thinking').count(), 0);
      assert.equal(await page.getByTestId('message-usage').count(), 0);
      const first = page
        .getByTestId('conversation-row')
        .filter({ has: page.getByTestId('conversation-title').getByText('Which option?', { exact: true }) });
      await first.getByTestId('conversation-open').click();
      await page.getByTestId('markdown').getByText('The answer.').waitFor();
      assert.equal(await block.getAttribute('open'), null);
      assert.match(await page.getByTestId('thinking-toggle').innerText(), /^Thought for /);
      await page.getByTestId('thinking-toggle').click();
      assert.equal(await page.getByTestId('thinking-text').innerText(), 'Weighing the options.');
      assert.equal(await page.getByTestId('message-usage').innerText(), '37 tokens (30 in, 7 out)');
      await app.screenshot('reasoning-reopened');
    });
  },
);

test('the usage switch makes streamed requests ask for the counts', { timeout: 90_000 }, async () => {
  await withApp('reasoning-usage-switch', { responses: [answer('Counted.')] }, async (app) => {
    const { page } = app;
    await page.getByTestId('nav-settings').click();
    const toggle = page.getByTestId('settings-request-usage');
    assert.equal(await toggle.isChecked(), false);
    assert.match(
      await page.locator('#settings-request-usage-hint').innerText(),
      /some services refuse a request with a member they do not know/,
    );
    await page.getByRole('switch', { name: 'Ask for token usage' }).check();
    await page.getByTestId('settings-save').click();
    await page.getByTestId('settings-saved').waitFor();
    assert.equal((await app.invoke('preferences_get')).requestUsage, true);

    await page.getByTestId('nav-chat').click();
    await sendMessage(page, 'Count this');
    await waitForTurns(page, 1);
    const [request] = await app.modelRequests();
    assert.deepEqual(JSON.parse(request.body).stream_options, { include_usage: true });
  });
});
