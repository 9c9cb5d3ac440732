// Skills in the browser: a teach conversation that defines one, then the Skills view with
// its cards, the edit dialog and deleting.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { answer, sendMessage, useBrowser, waitForTurns, withApp } from './harness.mjs';

useBrowser();

const DEFINITION = {
  name: 'Disk Report',
  description: 'Reports how full the disks are and posts the figures',
  system_prompt: 'Run df -h and summarise it.',
  tools: [
    {
      name: 'disk_usage',
      description: 'Shows disk usage',
      tool_type: 'shell',
      parameters: { type: 'object', properties: { command: { type: 'string' } }, required: ['command'] },
    },
    {
      name: 'post_report',
      description: 'Posts the report',
      tool_type: 'http',
      parameters: { type: 'object', properties: { body: { type: 'string' } } },
    },
  ],
  tags: ['disks', 'ops'],
};

/** Texts of every element that matches the test id inside `scope`. */
const texts = (scope, testId) => scope.getByTestId(testId).allTextContents();

test(
  'a teach conversation defines a skill that the Skills view then lists',
  { timeout: 90_000 },
  async () => {
    const definitionText = JSON.stringify(DEFINITION, null, 2);
    const script = {
      responses: [
        answer('What should the skill do, and which tools does it need?'),
        answer('Here is the skill:\n\n```json\n', definitionText, '\n```\n\nAnything else?'),
      ],
    };
    await withApp('teach-skill', script, async (app) => {
      const { page } = app;
      await page.getByTestId('nav-skills').click();
      assert.equal(await page.getByTestId('skill-count').innerText(), '0 skills learned');
      await page.getByTestId('skills-empty').waitFor();
      await app.screenshot('skills-empty');

      await page.getByTestId('teach-first-skill').click();
      await page.getByTestId('teach-marker').waitFor();
      await page.getByTestId('chat-empty').waitFor();
      await app.screenshot('teach-empty');
      await sendMessage(page, 'I want a disk report skill');
      await waitForTurns(page, 1);
      await sendMessage(page, 'Use df and post the result');
      await waitForTurns(page, 2);

      // The answer announces the new skill with a "+ " chip and shows the definition as code.
      const second = page.getByTestId('message-assistant').nth(1);
      assert.deepEqual(await texts(second, 'skill-chip'), ['+ Disk Report']);
      assert.equal(JSON.parse(await second.locator('pre code').innerText()).name, 'Disk Report');
      await second.evaluate((el) => el.scrollIntoView({ block: 'start' }));
      await app.screenshot('teach-skill-created');

      // The teach prompt went out with the whole history.
      const requests = await app.modelRequests();
      const messages = JSON.parse(requests[1].body).messages;
      assert.deepEqual(
        messages.map((m) => m.role),
        ['system', 'user', 'assistant', 'user'],
      );
      assert.match(messages[0].content, /^You are a skill teaching assistant for Pavonix\./);

      await page.getByTestId('nav-skills').click();
      const card = page.getByTestId('skill-card');
      await card.waitFor();
      assert.equal(await page.getByTestId('skill-count').innerText(), '1 skill learned');
      assert.equal(await card.getByTestId('skill-name').innerText(), 'Disk Report');
      assert.equal(await card.getByTestId('skill-description').innerText(), DEFINITION.description);
      assert.deepEqual(await texts(card, 'skill-tool'), ['shell', 'http']);
      assert.deepEqual(await texts(card, 'skill-tag'), ['disks', 'ops']);
      assert.equal(await card.getByTestId('skill-version').innerText(), 'v1');
      await app.screenshot('skills-list');

      const [stored] = await app.invoke('skill_list');
      assert.equal(stored.systemPrompt, DEFINITION.system_prompt);
      assert.deepEqual(
        stored.tools.map((t) => [t.name, t.toolType]),
        [
          ['disk_usage', 'shell'],
          ['post_report', 'http'],
        ],
      );
    });
  },
);

const skill = (name, description, tags) => ({
  name,
  description,
  systemPrompt: `You are ${name}.`,
  tools: [
    {
      name: 'read_notes',
      description: 'Reads the notes file',
      toolType: 'file_read',
      parameters: { type: 'object', properties: { path: { type: 'string' } } },
    },
  ],
  tags,
});

test(
  'a skill is edited in its dialog and another is deleted from its card',
  { timeout: 90_000 },
  async () => {
    const long = 'A description long enough to run over two lines of a skill card. '.repeat(6).trim();
    const prepare = async (app) => {
      await app.invoke('skill_create', { skill: skill('Note Reader', long, ['notes']) });
      await app.invoke('skill_create', { skill: skill('Scratch', 'Goes away', []) });
    };
    await withApp(
      'skills-edit',
      { responses: [] },
      async (app) => {
        const { page } = app;
        await page.getByTestId('nav-skills').click();
        const cards = page.getByTestId('skill-card');
        await cards.nth(1).waitFor();
        assert.equal(await page.getByTestId('skill-count').innerText(), '2 skills learned');
        const reader = cards.filter({ has: page.getByText('Note Reader', { exact: true }) });

        // The card cuts the long description at two lines; the dialog holds all of it.
        const lines = await reader.getByTestId('skill-description').evaluate((el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          const tops = [...new Set([...range.getClientRects()].map((r) => Math.round(r.top)))];
          const box = el.getBoundingClientRect();
          return { all: tops.length, shown: tops.filter((top) => top < box.bottom - 1).length };
        });
        assert.ok(lines.all > 2, `the description needs more than two lines: ${JSON.stringify(lines)}`);
        assert.equal(lines.shown, 2, 'two lines are shown');

        await reader.getByTestId('skill-edit').click();
        const dialog = page.getByTestId('skill-edit-dialog');
        await dialog.waitFor();
        assert.equal(await dialog.getByTestId('skill-edit-description').inputValue(), long);
        assert.equal(await dialog.getByTestId('skill-edit-tags').inputValue(), 'notes');
        assert.deepEqual(
          await dialog.getByTestId('skill-edit-tools').locator('li > span').allTextContents(),
          ['read_notes', '(file_read)', '- Reads the notes file'],
        );
        await dialog.getByTestId('skill-edit-name').fill('Note Keeper ');
        await dialog.getByTestId('skill-edit-description').fill('Keeps notes');
        await dialog.getByTestId('skill-edit-tags').fill('a, , b,  ');
        await app.screenshot('skill-edit-dialog');
        await dialog.getByTestId('skill-edit-save').click();
        await dialog.waitFor({ state: 'detached' });

        // Name as typed, tags cut at commas, trimmed and without empties; version raised.
        const keeper = cards.filter({ has: page.getByText('Note Keeper', { exact: true }) });
        await keeper.waitFor();
        assert.equal(await keeper.getByTestId('skill-version').innerText(), 'v2');
        assert.deepEqual(await texts(keeper, 'skill-tag'), ['a', 'b']);
        const edited = (await app.invoke('skill_list')).find((s) => s.name === 'Note Keeper ');
        assert.ok(edited, 'the name is stored as typed');
        assert.deepEqual(
          [edited.description, edited.systemPrompt, edited.tags, edited.version],
          ['Keeps notes', 'You are Note Reader.', ['a', 'b'], 2],
        );

        // Cancel leaves the skill alone.
        await keeper.getByTestId('skill-edit').click();
        await dialog.getByTestId('skill-edit-name').fill('Not saved');
        await dialog.getByTestId('skill-edit-cancel').click();
        await dialog.waitFor({ state: 'detached' });
        assert.equal(await page.getByText('Not saved').count(), 0);

        // Delete asks nothing and the card goes.
        const scratch = cards.filter({ has: page.getByText('Scratch', { exact: true }) });
        await scratch.getByTestId('skill-delete').click();
        await scratch.waitFor({ state: 'detached' });
        assert.equal(await page.getByTestId('skill-count').innerText(), '1 skill learned');
        assert.deepEqual(
          (await app.invoke('skill_list')).map((s) => [s.name, s.version]),
          [['Note Keeper ', 2]],
        );
        await app.screenshot('skills-after-delete');
      },
      { prepare },
    );
  },
);

test(
  'a skill save that the core refuses keeps the dialog open with the edits and the reason',
  { timeout: 90_000 },
  async () => {
    const prepare = async (app) => {
      await app.invoke('skill_create', { skill: skill('Note Reader', 'Reads notes', ['notes']) });
      await app.invoke('skill_create', { skill: skill('Scratch', 'Goes away', []) });
    };
    await withApp(
      'skill-save-refused',
      { responses: [] },
      async (app) => {
        const { page } = app;
        await page.getByTestId('nav-skills').click();
        const cards = page.getByTestId('skill-card');
        const scratch = cards.filter({ has: page.getByText('Scratch', { exact: true }) });
        await scratch.getByTestId('skill-edit').click();
        const dialog = page.getByTestId('skill-edit-dialog');
        await dialog.waitFor();

        // Another skill has this name already.
        await dialog.getByTestId('skill-edit-name').fill('Note Reader');
        await dialog.getByTestId('skill-edit-description').fill('Keeps scratch notes');
        await dialog.getByTestId('skill-edit-tags').fill('draft');
        await dialog.getByTestId('skill-edit-save').click();
        const error = dialog.getByTestId('skill-edit-error');
        await error.waitFor();
        assert.equal(
          await error.innerText(),
          'Could not save: error returned from database: (code: 2067) UNIQUE constraint failed: skills.name',
        );
        assert.equal(await dialog.getByTestId('skill-edit-name').inputValue(), 'Note Reader');
        assert.equal(await dialog.getByTestId('skill-edit-description').inputValue(), 'Keeps scratch notes');
        assert.equal(await dialog.getByTestId('skill-edit-tags').inputValue(), 'draft');
        await app.screenshot('skill-save-refused');
        assert.deepEqual((await app.invoke('skill_list')).map((s) => [s.name, s.version]).sort(), [
          ['Note Reader', 1],
          ['Scratch', 1],
        ]);

        // Changing what was refused saves, and the dialog closes.
        await dialog.getByTestId('skill-edit-name').fill('Scratch Pad');
        await dialog.getByTestId('skill-edit-save').click();
        await dialog.waitFor({ state: 'detached' });
        const pad = cards.filter({ has: page.getByText('Scratch Pad', { exact: true }) });
        assert.equal(await pad.getByTestId('skill-version').innerText(), 'v2');
        assert.deepEqual(await texts(pad, 'skill-tag'), ['draft']);
      },
      { prepare },
    );
  },
);
