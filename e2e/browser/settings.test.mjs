// Settings in the browser: values are saved trimmed, the confirmation comes and goes, and
// the next chat turn talks to the service with the saved values.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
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

test('a save that fails says why, keeps the edits, and the next one saves', { timeout: 90_000 }, async () => {
  await withApp('settings-save-fails', { responses: [] }, async (app) => {
    const { page } = app;
    const field = (name) => page.getByTestId(`settings-${name}`);
    await page.getByTestId('nav-settings').click();
    assert.equal(await field('api-key').inputValue(), TEST_SETTINGS.apiKey);

    // The file backend cannot read a folder where its file should be, so it cannot replace it.
    const credentials = join(app.dataDir, 'credentials.json');
    rmSync(credentials);
    mkdirSync(credentials);
    await field('api-key').fill('sk-edited');
    await field('model').fill('edited-model');
    await page.getByTestId('settings-save').click();

    const error = page.getByTestId('settings-error');
    await error.waitFor();
    assert.match(
      await error.innerText(),
      /^Could not save: Credential store unavailable: cannot read \S*credentials\.json: Is a directory$/,
    );
    assert.equal(await page.getByTestId('settings-saved').count(), 0);
    assert.equal(await field('api-key').inputValue(), 'sk-edited');
    assert.equal(await field('model').inputValue(), 'edited-model');
    await app.screenshot('settings-save-failed');

    rmSync(credentials, { recursive: true });
    await page.getByTestId('settings-save').click();
    await page.getByTestId('settings-saved').waitFor();
    assert.equal(await error.count(), 0);
    assert.deepEqual(await app.invoke('settings_get'), {
      apiBase: app.modelUrl,
      apiKey: 'sk-edited',
      model: 'edited-model',
    });
  });
});

test(
  'a stored key that cannot be read is explained beside its field until it is saved again',
  { timeout: 90_000 },
  async () => {
    const credentials = (app) => join(app.dataDir, 'credentials.json');
    const prepare = async (app) => writeFileSync(credentials(app), '{"api_key": "sk-cut off');
    await withApp(
      'settings-key-damaged',
      { responses: [] },
      async (app) => {
        const { page } = app;
        const field = (name) => page.getByTestId(`settings-${name}`);
        await page.getByTestId('nav-settings').click();

        // A core without app_status cannot name the problem; its settings_get fails instead.
        const status = await app.call('app_status');
        if (status.status === 200) {
          assert.equal(typeof status.result.credentialProblem, 'string');
          const problem = page.getByTestId('settings-api-key-problem');
          await problem.waitFor();
          assert.equal(await problem.innerText(), status.result.credentialProblem);
          assert.equal(await field('api-key').getAttribute('aria-invalid'), 'true');
          assert.equal(await field('data-dir').innerText(), status.result.dataDir);
        } else {
          assert.equal(status.status, 404, JSON.stringify(status.result));
          const loadError = page.getByTestId('settings-load-error');
          await loadError.waitFor();
          assert.match(await loadError.innerText(), /credentials\.json is damaged/);
        }
        await app.screenshot('settings-key-damaged');

        await field('api-base').fill(app.modelUrl);
        await field('api-key').fill('sk-entered-again');
        await field('model').fill(TEST_SETTINGS.model);
        await page.getByTestId('settings-save').click();
        await page.getByTestId('settings-saved').waitFor();
        assert.equal(await page.getByTestId('settings-api-key-problem').count(), 0);
        assert.equal(await page.getByTestId('settings-load-error').count(), 0);
        assert.equal((await app.invoke('settings_get')).apiKey, 'sk-entered-again');
        if (status.status === 200) {
          assert.equal((await app.invoke('app_status')).credentialProblem, null);
        }
      },
      { prepare },
    );
  },
);

test('the tool safety choices are saved and read back', { timeout: 90_000 }, async () => {
  await withApp('settings-tool-safety', { responses: [] }, async (app) => {
    const { page } = app;
    const field = (name) => page.getByTestId(`settings-${name}`);
    await page.getByTestId('nav-settings').click();

    // The defaults: ask first, no sandbox, and the plain word on what that means.
    const ask = page.getByRole('switch', { name: 'Ask before running tools' });
    assert.equal(await ask.isChecked(), true);
    assert.equal(await field('shell-sandbox-off').isChecked(), true);
    assert.match(
      await page.locator('.choice', { has: field('shell-sandbox-off') }).innerText(),
      /full rights.*including Pavonix's data directory.*keyring/s,
    );
    await app.screenshot('settings-tool-safety');

    await ask.click();
    await page.getByRole('radio', { name: /^Workspace/ }).check();
    await field('workspace-folder').fill(`  ${app.scratch}/work `);
    await field('sandbox-env').fill('GOPATH, CARGO_HOME');
    await page.getByTestId('settings-save').click();
    await page.getByTestId('settings-saved').waitFor();
    const expected = {
      askBeforeTools: false,
      shellSandbox: 'workspace',
      workspaceFolder: `${app.scratch}/work`,
      sandboxEnv: ['GOPATH', 'CARGO_HOME'],
      requestUsage: false,
      skillFolders: [],
    };
    assert.deepEqual(await app.invoke('preferences_get'), expected);
    // The API settings were saved alongside, unchanged.
    assert.deepEqual(await app.invoke('settings_get'), { apiBase: app.modelUrl, ...TEST_SETTINGS });

    // A fresh page shows what is stored.
    await page.reload();
    await page.getByTestId('nav-settings').click();
    await page.getByTestId('settings-workspace-folder').waitFor();
    assert.equal(await ask.isChecked(), false);
    assert.equal(await field('shell-sandbox-workspace').isChecked(), true);
    assert.equal(await field('workspace-folder').inputValue(), expected.workspaceFolder);
    assert.equal(await field('sandbox-env').inputValue(), 'GOPATH CARGO_HOME');

    await ask.click();
    await field('shell-sandbox-isolated').check();
    await page.getByTestId('settings-save').click();
    await page.getByTestId('settings-saved').waitFor();
    assert.deepEqual(await app.invoke('preferences_get'), {
      ...expected,
      askBeforeTools: true,
      shellSandbox: 'isolated',
    });
  });
});
