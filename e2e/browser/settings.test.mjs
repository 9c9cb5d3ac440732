// Settings in the browser: values are saved trimmed, the confirmation comes and goes, and
// the next chat turn talks to the service with the saved values.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { TEST_SETTINGS, answer, sendMessage, useBrowser, waitForTurns, withApp } from './harness.mjs';

useBrowser();

test('settings are saved trimmed and used by the next turn', { timeout: 90_000 }, async () => {
  await withApp('settings', { responses: [answer('Hello from the new model.')] }, async (app) => {
    const { page } = app;
    await page.getByTestId('nav-settings').click();
    const field = (name) => page.getByTestId(`settings-${name}`);

    // The view opens with the stored settings; the key stays masked.
    assert.equal(await field('api-base').inputValue(), app.modelUrl);
    assert.equal(await field('api-key').inputValue(), TEST_SETTINGS.apiKey);
    assert.equal(await field('api-key').getAttribute('type'), 'password');
    assert.equal(await field('model').inputValue(), TEST_SETTINGS.model);
    assert.equal(await page.getByTestId('settings-saved').count(), 0);

    await field('api-base').fill(`  ${app.modelUrl}\t`);
    await field('api-key').fill(' sk-saved-key ');
    await field('model').fill('  other-model  ');
    await page.getByTestId('settings-save').click();

    const saved = page.getByTestId('settings-saved');
    await saved.waitFor({ state: 'visible' });
    assert.equal(await saved.innerText(), 'Settings saved!');
    assert.equal(await field('api-base').inputValue(), app.modelUrl);
    assert.equal(await field('api-key').inputValue(), 'sk-saved-key');
    assert.equal(await field('model').inputValue(), 'other-model');
    await app.screenshot('settings-saved');
    assert.deepEqual(await app.invoke('settings_get'), {
      apiBase: app.modelUrl,
      apiKey: 'sk-saved-key',
      model: 'other-model',
    });

    // The confirmation goes away by itself.
    await saved.waitFor({ state: 'detached' });
    await app.screenshot('settings');

    // Leaving the view drops unsaved edits; coming back shows what is stored.
    await field('model').fill('never-saved');
    await page.getByTestId('nav-chat').click();
    await page.getByTestId('nav-settings').click();
    assert.equal(await field('model').inputValue(), 'other-model');

    await page.getByTestId('nav-chat').click();
    await sendMessage(page, 'Hi');
    await waitForTurns(page, 1);
    const [request] = await app.modelRequests();
    assert.equal(JSON.parse(request.body).model, 'other-model');
    const header = Object.entries(request.headers).find(([name]) => name.toLowerCase() === 'authorization');
    assert.equal(header?.[1], 'Bearer sk-saved-key');
  });
});
