// Skill files in the browser: Export on a skill card downloads a zip, and Import by the file
// picker brings it back, offering to replace a skill of the same name.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { useBrowser, withApp } from './harness.mjs';

useBrowser();

const NOTE_READER = {
  name: 'Note Reader',
  description: 'Reads the notes file',
  systemPrompt: 'You read notes.',
  tools: [
    {
      name: 'read_notes',
      description: 'Reads the notes file',
      toolType: 'file_read',
      parameters: { type: 'object', properties: { path: { type: 'string' } } },
    },
  ],
  tags: ['notes'],
};

test(
  'export downloads a skill as a zip, and import by the file picker brings it back',
  { timeout: 90_000 },
  async () => {
    const prepare = async (app) => {
      await app.invoke('skill_create', { skill: NOTE_READER });
    };
    await withApp(
      'skill-files',
      { responses: [] },
      async (app) => {
        const { page } = app;
        await page.getByTestId('nav-skills').click();
        const card = page.getByTestId('skill-card');
        await card.waitFor();

        const [download] = await Promise.all([
          page.waitForEvent('download'),
          card.getByTestId('skill-export').click(),
        ]);
        assert.equal(download.suggestedFilename(), 'note-reader.zip');
        const zip = join(app.scratch, download.suggestedFilename());
        await download.saveAs(zip);
        const bytes = readFileSync(zip);
        assert.equal(bytes.subarray(0, 4).toString('latin1'), 'PK\x03\x04', 'a zip archive');
        assert.ok(bytes.includes('SKILL.md'), 'holding SKILL.md');

        const importFile = async () => {
          const [chooser] = await Promise.all([
            page.waitForEvent('filechooser'),
            page.getByTestId('skill-import').click(),
          ]);
          await chooser.setFiles(zip);
        };

        // Taken name: the offer to replace, then a new version of the same skill.
        await importFile();
        const notice = page.getByTestId('import-notice-text');
        await notice.getByText(/already exists/).waitFor();
        assert.equal(
          await notice.innerText(),
          'A skill named Note Reader already exists. Replace it with the one in note-reader.zip?',
        );
        await app.screenshot('skill-import-taken');
        await page.getByTestId('import-replace').click();
        await page.getByTestId('toast').getByText('Imported “Note Reader”').waitFor();
        await card.getByTestId('skill-version').getByText('v2').waitFor();

        // Deleted, then imported: the same skill again.
        await card.getByTestId('skill-delete').click();
        await page.getByTestId('skills-empty').waitFor();
        await importFile();
        await card.waitFor();
        assert.equal(await card.getByTestId('skill-name').innerText(), 'Note Reader');
        assert.deepEqual(await card.getByTestId('skill-tag').allTextContents(), ['notes']);
        const [stored] = await app.invoke('skill_list');
        assert.deepEqual(
          [stored.name, stored.description, stored.systemPrompt, stored.tools.map((t) => t.name)],
          [NOTE_READER.name, NOTE_READER.description, NOTE_READER.systemPrompt, ['read_notes']],
        );
        await app.screenshot('skill-imported');
      },
      { prepare },
    );
  },
);

const skillFolder = (root, name, text) => {
  mkdirSync(join(root, name), { recursive: true });
  writeFileSync(join(root, name, 'SKILL.md'), text);
  return join(root, name);
};

test(
  'a folder added in Settings brings its skills in read-only, a broken one with its error, and Copy into Pavonix stores one',
  { timeout: 90_000 },
  async () => {
    await withApp('skill-folders', { responses: [] }, async (app) => {
      const { page } = app;
      const root = join(app.scratch, 'shared-skills');
      const tides = skillFolder(root, 'tides', '---\nname: tides\ndescription: Tide tables\n---\nRead the tables.\n');
      skillFolder(root, 'broken', '---\nname: broken\n---\nno description\n');

      await page.getByTestId('nav-settings').click();
      await page.locator('[data-testid="skill-root"][data-folder="~/.agents/skills"]').waitFor();
      await page.getByTestId('skill-root-input').fill('shared-skills');
      await page.getByTestId('skill-root-add').click();
      await page.getByTestId('skill-root-problem').getByText('must be a full path').waitFor();
      await page.getByTestId('skill-root-input').fill(root);
      await page.getByTestId('skill-root-add').click();
      await page.locator(`[data-testid="skill-root"][data-folder="${root}"]`).waitFor();
      await app.screenshot('skill-folders-settings');

      await page.getByTestId('nav-skills').click();
      const card = (name) => page.getByTestId('skill-card').filter({ hasText: name });
      await card('Tide tables').waitFor();
      const tidesCard = card('Tide tables');
      assert.equal(await tidesCard.getByTestId('skill-folder').innerText(), `from folder ${tides}`);
      assert.equal(await tidesCard.getByTestId('skill-edit').count(), 0, 'read-only');
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        tidesCard.getByTestId('skill-export').click(),
      ]);
      assert.equal(download.suggestedFilename(), 'tides.zip', 'a folder skill exports as it reads');
      const broken = card(join(root, 'broken'));
      await broken.getByTestId('skill-error').getByText('description').waitFor();
      await app.screenshot('skill-folders-cards');

      await tidesCard.getByTestId('skill-copy-in').click();
      await page.getByTestId('toast').getByText('Copied “tides” into Pavonix').waitFor();
      const stored = page.locator('[data-testid="skill-card"]:not(.from-folder)');
      await stored.getByTestId('skill-edit').waitFor();
      assert.equal(await stored.getByTestId('skill-name').innerText(), 'tides');
      assert.equal(await card('Tide tables').count(), 2, 'the folder one stays beside the copy');

      // Removed in Settings: its skills leave the Skills view.
      await page.getByTestId('nav-settings').click();
      await page.locator(`[data-testid="skill-root"][data-folder="${root}"]`).getByTestId('skill-root-remove').click();
      await page.locator(`[data-testid="skill-root"][data-folder="${root}"]`).waitFor({ state: 'detached' });
      await page.getByTestId('nav-skills').click();
      await page.getByTestId('skill-card').filter({ hasText: 'from folder' }).first().waitFor({ state: 'detached' });
      assert.equal(await page.getByTestId('skill-card').count(), 1);
    });
  },
);
