// The Settings view asks the service before anything is saved: the Model field offers the
// service's models, "Test connection" says in one line what works or what is wrong, and the
// key can be shown to check what was typed.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { test } from 'node:test';
import { TEST_SETTINGS, WAIT_MS, useBrowser, withApp } from './harness.mjs';

useBrowser();

const GREEN = 'rgb(34, 197, 94)';
const RED = 'rgb(239, 68, 68)';

const okAnswer = { json: { choices: [{ message: { role: 'assistant', content: 'OK' } }] } };
const keyRefused = {
  status: 401,
  json: { error: { message: 'Incorrect API key provided', type: 'invalid_request_error' } },
};

/** A loopback port nothing listens on (taken, then let go). */
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** Waits until the result line beside the button has an outcome; its text and colour. */
async function connectionResult(page, outcome) {
  const line = page.getByTestId('settings-connection-result');
  await page.waitForSelector(`[data-testid="settings-connection-result"][data-outcome="${outcome}"]`, {
    timeout: WAIT_MS,
  });
  return { text: await line.innerText(), color: await line.evaluate((node) => getComputedStyle(node).color) };
}

test(
  'the Model field offers the listed models and the test tells both outcomes',
  { timeout: 90_000 },
  async () => {
    const script = {
      models: {
        json: {
          object: 'list',
          data: [{ id: 'zeta' }, { id: TEST_SETTINGS.model, owned_by: 'fake' }, { id: 'alpha' }],
        },
      },
      responses: [okAnswer, keyRefused],
    };
    await withApp('models', script, async (app) => {
      const { page } = app;
      await page.getByTestId('nav-settings').click();

      const model = page.getByRole('combobox', { name: 'Model' });
      assert.equal(await model.inputValue(), TEST_SETTINGS.model);
      const options = page.locator('#settings-model-options option');
      await page.waitForFunction(
        () => document.querySelectorAll('#settings-model-options option').length === 3,
        null,
        {
          timeout: WAIT_MS,
        },
      );
      assert.deepEqual(await options.evaluateAll((all) => all.map((o) => o.value)), [
        'alpha',
        TEST_SETTINGS.model,
        'zeta',
      ]);
      assert.equal(
        await page.getByTestId('settings-model-list').innerText(),
        '3 models offered; pick one or type a name.',
      );

      // An unsaved choice is what gets tested.
      await model.fill('zeta');
      await page.getByRole('button', { name: 'Test connection' }).click();
      const connected = await connectionResult(page, 'ok');
      assert.match(connected.text, /^✓\s*Connected: 3 models, test answer in \d+ ms$/);
      assert.equal(connected.color, GREEN);
      await app.screenshot('models-connected');
      const [question] = await app.modelRequests();
      assert.equal(JSON.parse(question.body).model, 'zeta');

      // The key shown, changed, and refused.
      const key = page.getByTestId('settings-api-key');
      assert.equal(await key.getAttribute('type'), 'password');
      await page.getByRole('button', { name: 'Show key' }).click();
      assert.equal(await key.getAttribute('type'), 'text');
      await key.fill('sk-wrong');
      assert.equal(await page.getByTestId('settings-connection-result').innerText(), '');
      await page.getByRole('button', { name: 'Test connection' }).click();
      const refused = await connectionResult(page, 'failed');
      assert.equal(
        refused.text.replace(/^✗\s*/, ''),
        'Key refused: the service answered 401 Unauthorized (Incorrect API key provided). Check the API key.',
      );
      assert.equal(refused.color, RED);
      await app.screenshot('models-key-refused');
      await page.getByRole('button', { name: 'Hide key' }).click();
      assert.equal(await key.getAttribute('type'), 'password');

      const requests = await app.modelRequests();
      const authorization = (request) =>
        Object.entries(request.headers).find(([name]) => name.toLowerCase() === 'authorization')?.[1];
      assert.deepEqual(requests.map(authorization), [`Bearer ${TEST_SETTINGS.apiKey}`, 'Bearer sk-wrong']);
      // Nothing was saved by testing.
      assert.deepEqual(await app.invoke('settings_get'), { apiBase: app.modelUrl, ...TEST_SETTINGS });
    });
  },
);

test(
  'without a model list the name is typed, and a wrong address is named',
  { timeout: 90_000 },
  async () => {
    await withApp('models-no-list', { responses: [okAnswer] }, async (app) => {
      const { page } = app;
      await page.getByTestId('nav-settings').click();
      const listLine = page.getByTestId('settings-model-list');
      await page.waitForFunction(
        () =>
          /does not offer a list/.test(
            document.querySelector('[data-testid="settings-model-list"]')?.textContent ?? '',
          ),
        null,
        { timeout: WAIT_MS },
      );
      assert.equal(await page.locator('#settings-model-options option').count(), 0);
      await page.getByRole('combobox', { name: 'Model' }).fill('typed-by-hand');
      await page.getByRole('button', { name: 'Test connection' }).click();
      const connected = await connectionResult(page, 'ok');
      assert.match(connected.text, /Connected: no model list offered, test answer in \d+ ms$/);

      const port = await closedPort();
      await page.getByTestId('settings-api-base').fill(`http://127.0.0.1:${port}/v1`);
      await page.getByRole('button', { name: 'Test connection' }).click();
      const refused = await connectionResult(page, 'failed');
      const sentence = `Connection refused: nothing answers at 127.0.0.1:${port}. Check the base URL and that the service is running.`;
      assert.equal(refused.text.replace(/^✗\s*/, ''), sentence);
      // Leaving the address field asked for that service's list, which failed the same way.
      await page.waitForFunction(
        () =>
          /^Could not list the models/.test(
            document.querySelector('[data-testid="settings-model-list"]')?.textContent ?? '',
          ),
        null,
        { timeout: WAIT_MS },
      );
      assert.equal(await listLine.innerText(), `Could not list the models: ${sentence}`);
      await app.screenshot('models-refused');
    });
  },
);
