// Calling a skill by name in the browser: a `/` at the start of the chat input offers the
// skills, and a message that starts with a skill's `/name` uses it without asking the router.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { answer, routedTo, sendMessage, useBrowser, waitForTurns, withApp } from './harness.mjs';

useBrowser();

const skill = (name, description) => ({
  name,
  description,
  systemPrompt: `You are ${name}.`,
  tools: [
    {
      name: `notes_${name.length}`,
      description: 'Reads the notes file',
      toolType: 'file_read',
      parameters: { type: 'object', properties: { path: { type: 'string' } } },
    },
  ],
  tags: [],
});

const prepare = async (app) => {
  await app.invoke('skill_create', { skill: skill('Weather', 'Looks up the weather') });
  await app.invoke('skill_create', { skill: skill('Weather Report', 'Writes a weather report') });
  await app.invoke('skill_create', { skill: skill('Code Reviewer', 'Reviews code') });
};

test('the / picker offers the skills and a /name message skips the router', { timeout: 90_000 }, async () => {
  // One answer and no routing answer: a routing request would take it and fail the turn.
  await withApp(
    'skill-call',
    { responses: [answer('Sunny in Paris.')] },
    async (app) => {
      const { page } = app;
      const input = page.getByTestId('chat-input');
      const picker = page.getByTestId('skill-picker');
      // The list's order is skill_list's; what matters here is which skills are offered.
      const names = async () => (await picker.locator('.skill-option-name').allTextContents()).sort();
      const options = picker.getByRole('option');

      await input.fill('/');
      await picker.waitFor();
      assert.deepEqual(await names(), ['/Weather', '/code-reviewer', '/weather-report']);
      await input.pressSequentially('wea');
      assert.deepEqual(await names(), ['/Weather', '/weather-report']);
      await input.press('ArrowDown');
      assert.equal(
        await input.getAttribute('aria-activedescendant'),
        await options.nth(1).getAttribute('id'),
      );
      assert.equal(await options.nth(1).getAttribute('aria-selected'), 'true');
      assert.equal(await options.nth(0).getAttribute('aria-selected'), 'false');
      await app.screenshot('skill-picker');

      await input.pressSequentially('ther-');
      assert.deepEqual(await names(), ['/weather-report']);
      await input.press('Enter');
      await picker.waitFor({ state: 'detached' });
      assert.equal(await input.inputValue(), '/weather-report ');
      // A bare call waits for its message.
      assert.equal(await page.getByTestId('send-button').isDisabled(), true);

      await input.pressSequentially('for Paris?');
      await input.press('Enter');
      await waitForTurns(page, 1);
      assert.equal(await page.getByTestId('message-user').innerText(), '/weather-report for Paris?');
      assert.deepEqual(await page.getByTestId('skill-chip').allTextContents(), ['Weather Report']);
      assert.equal(await page.getByTestId('markdown').innerText(), 'Sunny in Paris.');

      const requests = await app.modelRequests();
      assert.equal(requests.length, 1, 'no routing request');
      const body = JSON.parse(requests[0].body);
      assert.match(body.messages[0].content, /You are Weather Report\./);
      assert.deepEqual(body.messages.slice(1), [{ role: 'user', content: 'for Paris?' }]);
      assert.deepEqual(
        body.tools.map((t) => t.function.name),
        ['notes_14'],
      );

      // Esc closes the picker and leaves the text.
      await input.fill('/co');
      await picker.waitFor();
      await input.press('Escape');
      await picker.waitFor({ state: 'detached' });
      assert.equal(await input.inputValue(), '/co');
    },
    { prepare },
  );
});

test('a /word that names no skill is routed as usual', { timeout: 90_000 }, async () => {
  await withApp(
    'skill-call-unknown',
    { responses: [routedTo(), answer('Nothing to call.')] },
    async (app) => {
      const { page } = app;
      await sendMessage(page, '/weathers today');
      await waitForTurns(page, 1);
      const requests = await app.modelRequests();
      assert.equal(requests.length, 2);
      assert.deepEqual(JSON.parse(requests[0].body).messages[1], {
        role: 'user',
        content: '/weathers today',
      });
      assert.equal(await page.getByTestId('skill-chip').count(), 0);
    },
    { prepare },
  );
});
