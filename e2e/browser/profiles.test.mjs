// Several services at once: a second profile made from a preset in Settings, tested there,
// picked in the input bar for a conversation, answered by its own service with its own key
// and model, and still chosen when the conversation is opened again.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { answer, TEST_SETTINGS, WAIT_MS, useBrowser, waitForTurns, withApp } from './harness.mjs';

useBrowser();

const okAnswer = {
  json: { choices: [{ message: { role: 'assistant', content: 'OK' } }] },
};

const header = (request, name) =>
  Object.entries(request.headers).find(([key]) => key.toLowerCase() === name)?.[1];

/** "PROFILE MODEL" as the input bar's picker shows it. */
async function shownChoice(page) {
  const profile = await page.getByTestId('model-picker-profile').innerText();
  const model = await page.getByTestId('model-picker-model').innerText();
  return `${profile} ${model}`;
}

async function waitForChoice(page, expected) {
  await page.waitForFunction(
    (text) =>
      `${document.querySelector('[data-testid="model-picker-profile"]')?.textContent} ${
        document.querySelector('[data-testid="model-picker-model"]')?.textContent
      }` === text,
    expected,
    { timeout: WAIT_MS },
  );
}

test(
  'a second profile from a preset answers the conversation that picked it',
  { timeout: 120_000 },
  async () => {
    await withApp('profiles', { responses: [answer('From the first service')] }, async (app) => {
      const { page } = app;
      const second = await app.startModelService('second', {
        models: {
          json: {
            object: 'list',
            data: [{ id: 'second-small' }, { id: 'second-large' }],
          },
        },
        responses: [okAnswer, answer('Answer from the second service')],
      });

      // A preset fills in only the base URL; the port is the user's to change.
      await page.getByTestId('nav-settings').click();
      await page.getByTestId('profile-add').click();
      await page.getByTestId('profile-preset').selectOption({ label: 'llama.cpp server' });
      assert.equal(await page.getByTestId('profile-api-base').inputValue(), 'http://127.0.0.1:8080/v1');
      assert.equal(await page.getByTestId('profile-name-field').inputValue(), '');
      await page.getByTestId('profile-name-field').fill('Second');
      await page.getByTestId('profile-api-base').fill(second.url);
      await page.getByTestId('profile-api-key').fill('sk-second');
      await page.getByTestId('profile-model').fill('second-small');
      await page.getByTestId('profile-save').click();
      const item = page.getByTestId('profile-item').filter({ hasText: 'Second' });
      await item.waitFor();
      assert.deepEqual(await page.getByTestId('profile-name').allInnerTexts(), ['Default', 'Second']);

      // Tested with its own key, though it is not the active profile.
      await item.getByTestId('profile-test').click();
      await item.locator('[data-testid="profile-test-result"][data-outcome="ok"]').waitFor();
      assert.match(
        await item.getByTestId('profile-test-result').innerText(),
        /^✓\s*Connected: 2 models, test answer in \d+ ms$/,
      );
      await app.screenshot('profiles-settings');

      // The input bar: a new conversation starts on the active profile; the picker offers the
      // second profile's models, narrowed by what is typed.
      await page.getByTestId('nav-chat').click();
      await waitForChoice(page, `Default ${TEST_SETTINGS.model}`);
      await page.getByTestId('model-picker-button').click();
      await page.locator('[data-testid="model-option"][data-model="second-large"]').waitFor();
      await page.getByTestId('model-picker-filter').fill('LARGE');
      const offered = await page
        .getByTestId('model-option')
        .evaluateAll((options) => options.map((o) => `${o.dataset.model}`));
      assert.ok(offered.includes('second-large'));
      assert.ok(!offered.includes('second-small'));
      await app.screenshot('profiles-picker');
      await page.locator('[data-testid="model-option"][data-model="second-large"]').click();
      assert.equal(await shownChoice(page), 'Second second-large');

      const input = page.getByTestId('chat-input');
      await input.fill('Hello second');
      await input.press('Enter');
      await waitForTurns(page, 1);
      assert.match(await page.getByTestId('message-assistant').innerText(), /Answer from the second service/);

      const [turn] = (await second.requests()).filter((r) => JSON.parse(r.body).stream === true);
      assert.equal(header(turn, 'authorization'), 'Bearer sk-second');
      assert.equal(JSON.parse(turn.body).model, 'second-large');
      assert.deepEqual(await app.modelRequests(), [], 'the first service was not asked');

      // A new conversation shows the active profile again; the first one, reopened after a
      // reload, its own choice.
      await page.getByTestId('nav-new-chat').click();
      await waitForChoice(page, `Default ${TEST_SETTINGS.model}`);
      await page.reload();
      await page
        .getByTestId('conversation-row')
        .filter({ hasText: 'Hello second' })
        .getByTestId('conversation-open')
        .click();
      await waitForChoice(page, 'Second second-large');
      await app.screenshot('profiles-reopened');
    });
  },
);
