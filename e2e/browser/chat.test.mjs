// Chat turns in the browser: a turn whose answer runs tools named after the operations, and a
// model service
// that fails.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  WAIT_MS,
  answer,
  offerOperations,
  routedTo,
  runToolsWithoutAsking,
  sendMessage,
  toolCalls,
  useBrowser,
  waitForTurns,
  withApp,
} from './harness.mjs';

useBrowser();

test('a chat turn shows its tool calls and their collapsible results', { timeout: 90_000 }, async () => {
  // Longer than a result panel shows, and not JSON: the panel cuts it.
  const notes = Array.from({ length: 40 }, (_, i) => `Note ${i + 1}: keep the lights on.`).join('\n');
  let notesFile;
  const script = (scratch) => {
    notesFile = join(scratch, 'notes.txt');
    writeFileSync(notesFile, notes);
    return {
      responses: [
        routedTo('Ops'),
        toolCalls([
          { id: 'call_echo', name: 'run_command', args: { command: 'echo hi' } },
          { id: 'call_read', name: 'read_file', args: { path: notesFile } },
        ]),
        answer('The command printed **hi**', ' and the file holds `notes`.'),
      ],
    };
  };

  await withApp('chat-tools', script, async (app) => {
    const { page } = app;
    // The cards of calls that run are what this is about, not the question before them.
    await runToolsWithoutAsking(app);
    await offerOperations(app);
    await page.getByTestId('chat-empty').waitFor();
    await app.screenshot('chat-empty');
    await sendMessage(page, '  Run echo hi and read my notes  ');
    await waitForTurns(page, 1);

    assert.equal(await page.getByTestId('message-user').innerText(), 'Run echo hi and read my notes');
    const calls = page.getByTestId('tool-call');
    assert.deepEqual(await calls.getByTestId('tool-call-name').allTextContents(), [
      'run_command',
      'read_file',
    ]);
    assert.deepEqual(await calls.evaluateAll((cards) => cards.map((card) => card.dataset.status)), [
      'complete',
      'complete',
    ]);
    assert.deepEqual(await calls.getByTestId('tool-call-arguments').allTextContents(), [
      '{\n  "command": "echo hi"\n}',
      JSON.stringify({ path: notesFile }, null, 2),
    ]);

    // Results are closed until their summary is clicked.
    const results = page.getByTestId('tool-result');
    assert.equal(await results.count(), 2);
    const [first, second] = [results.nth(0), results.nth(1)];
    assert.equal(await first.getByTestId('tool-result-toggle').innerText(), 'Tool Result');
    assert.equal(await first.getByTestId('tool-result-text').isVisible(), false);
    await first.getByTestId('tool-result-toggle').click();
    await first.getByTestId('tool-result-text').waitFor({ state: 'visible' });
    const shell = await first.getByTestId('tool-result-text').textContent();
    assert.deepEqual(JSON.parse(shell), { exit_code: 0, stderr: '', stdout: 'hi\n' });
    assert.equal(shell, JSON.stringify({ exit_code: 0, stderr: '', stdout: 'hi\n' }, null, 2));
    await second.getByTestId('tool-result-toggle').click();
    await second.getByTestId('tool-result-text').waitFor({ state: 'visible' });
    assert.equal(await second.getByTestId('tool-result-text').textContent(), `${notes.slice(0, 500)}...`);
    await first.getByTestId('tool-result-toggle').click();
    await first.getByTestId('tool-result-text').waitFor({ state: 'hidden' });

    const markdown = page.getByTestId('message-assistant').getByTestId('markdown');
    assert.equal(await markdown.innerText(), 'The command printed hi and the file holds notes.');
    assert.equal(await markdown.locator('strong').innerText(), 'hi');
    assert.equal(await markdown.locator('code').innerText(), 'notes');
    assert.equal(await page.getByTestId('streaming-cursor').count(), 0);
    await app.screenshot('chat-tool-call');

    // After the router's request, the model was given both results, each under its call's id.
    const requests = await app.modelRequests();
    assert.equal(requests.length, 3);
    const toolMessages = JSON.parse(requests[2].body).messages.filter((m) => m.role === 'tool');
    assert.deepEqual(
      toolMessages.map((m) => [m.tool_call_id, m.content]),
      [
        ['call_echo', '{"exit_code":0,"stderr":"","stdout":"hi\\n"}'],
        ['call_read', notes],
      ],
    );
  });
});

test('a failing model service shows the error in the answer', { timeout: 60_000 }, async () => {
  const script = { responses: [{ status: 500, json: { error: { message: 'the model is on fire' } } }] };
  await withApp('chat-error', script, async (app) => {
    const { page } = app;
    await sendMessage(page, 'Hello?');
    await waitForTurns(page, 1);

    const markdown = page.getByTestId('message-assistant').getByTestId('markdown');
    const paragraph = markdown.locator('p').first();
    // "**Error:** text" drawn as Markdown: a bold "Error:" and the text after it.
    assert.equal(await paragraph.locator('strong').first().innerText(), 'Error:');
    assert.match(await paragraph.innerHTML(), /^<strong>Error:<\/strong> \S/);
    const text = await markdown.innerText();
    assert.match(text, /^Error: .*500/s);
    assert.match(text, /the model is on fire/);
    assert.doesNotMatch(text, /\*\*/);

    // The turn is over: the input takes the next message.
    const input = page.getByTestId('chat-input');
    assert.equal(await input.isEnabled(), true);
    await input.fill('Still there?');
    assert.equal(await page.getByTestId('send-button').isEnabled({ timeout: WAIT_MS }), true);
    await app.screenshot('chat-model-error');
  });
});
