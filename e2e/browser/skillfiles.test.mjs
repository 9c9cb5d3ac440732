// Skill files in the browser: Export on a skill card downloads a zip, and Import by the file
// picker brings it back, offering to replace a skill of the same name.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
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
