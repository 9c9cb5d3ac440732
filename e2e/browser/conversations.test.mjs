// Finding conversations again in the browser: the panel after a restart of the core, renaming,
// deleting with Undo, searching to a hit, asking again and editing, exporting and importing,
// and the keyboard shortcuts.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  WAIT_MS,
  allowClipboard,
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

const row = (page, title) =>
  page
    .getByTestId('conversation-row')
    .filter({ has: page.getByTestId('conversation-title').getByText(title, { exact: true }) });
const titles = (page) => page.getByTestId('conversation-title').allInnerTexts();

/** The stored conversations, newest first, as the core lists them. */
const listed = async (app) => (await app.invoke('conversation_list')).map((c) => c.title);

async function newChat(page) {
  await page.getByTestId('nav-new-chat').click();
  await page.getByTestId('chat-empty').waitFor();
}

test(
  'a conversation comes back after a restart with its tool cards; a new one comes first',
  { timeout: 120_000 },
  async () => {
    const script = {
      responses: [
        routedTo('Ops'),
        toolCalls([{ id: 'call_echo', name: 'run_command', args: { command: 'echo hi' } }]),
        answer('The command printed **hi**.'),
        routedTo(),
        answer('A second conversation.'),
      ],
    };
    await withApp(
      'conversations-restart',
      script,
      async (app) => {
        const { page } = app;
        await sendMessage(page, 'Run echo hi for me');
        await waitForTurns(page, 1);
        await row(page, 'Run echo hi for me').waitFor();
        await newChat(page);
        // Times are stored to the second and equal times fall back to the id: the second
        // conversation starts in a later second, so that it is plainly the newer one.
        await new Promise((resolve) => setTimeout(resolve, 1100));
        await sendMessage(page, 'Something else');
        await waitForTurns(page, 1);
        // The list is read again when a turn ends: the new conversation is at the top.
        await page.waitForFunction(
          () => document.querySelectorAll('[data-testid="conversation-row"]').length === 2,
          null,
          { timeout: WAIT_MS },
        );
        assert.deepEqual(await titles(page), ['Something else', 'Run echo hi for me']);
        assert.deepEqual(await page.getByTestId('conversation-group').allInnerTexts(), ['Today']);

        await app.restart();
        await page.reload();
        await row(page, 'Run echo hi for me').getByTestId('conversation-open').click();
        await page.getByTestId('tool-call').waitFor();
        assert.equal(await page.getByTestId('chat-title').innerText(), 'Run echo hi for me');
        assert.equal(await page.getByTestId('message-user').innerText(), 'Run echo hi for me');
        const card = page.getByTestId('tool-call');
        assert.equal(await card.getByTestId('tool-call-name').innerText(), 'run_command');
        assert.equal(await card.getAttribute('data-status'), 'complete');
        assert.equal(
          await card.getByTestId('tool-call-arguments').innerText(),
          '{\n  "command": "echo hi"\n}',
        );
        const result = page.getByTestId('tool-result');
        await result.getByTestId('tool-result-toggle').click();
        assert.deepEqual(JSON.parse(await result.getByTestId('tool-result-text').innerText()), {
          exit_code: 0,
          stderr: '',
          stdout: 'hi\n',
        });
        assert.equal(await page.getByTestId('markdown').innerText(), 'The command printed hi.');
        assert.equal(await page.getByTestId('markdown').locator('strong').innerText(), 'hi');
        assert.equal(
          await row(page, 'Run echo hi for me').getByTestId('conversation-open').getAttribute('aria-current'),
          'true',
        );
        await app.screenshot('conversations-reopened');
      },
      {
        prepare: async (app) => {
          await runToolsWithoutAsking(app);
          await offerOperations(app);
        },
      },
    );
  },
);

test(
  'rename in place; delete with Undo, and only a toast that runs out deletes',
  { timeout: 120_000 },
  async () => {
    const script = { responses: [answer('One.'), answer('Two.')] };
    await withApp('conversations-rename-delete', script, async (app) => {
      const { page } = app;
      await sendMessage(page, 'First topic');
      await waitForTurns(page, 1);
      await newChat(page);
      // Times are stored to the second: the second conversation starts in a later one.
      await new Promise((resolve) => setTimeout(resolve, 1100));
      await sendMessage(page, 'Second topic');
      await waitForTurns(page, 1);
      await row(page, 'First topic').waitFor();

      // Double-click, a new title, Enter.
      await row(page, 'First topic').getByTestId('conversation-open').dblclick();
      const field = page.getByTestId('conversation-rename-input');
      assert.equal(await field.inputValue(), 'First topic');
      await field.fill('Renamed topic');
      await field.press('Enter');
      await row(page, 'Renamed topic').waitFor();
      assert.deepEqual(await listed(app), ['Second topic', 'Renamed topic']);
      // The Rename button, then Esc: nothing changes.
      await row(page, 'Second topic').getByTestId('conversation-rename').click();
      await page.getByTestId('conversation-rename-input').fill('Never saved');
      await page.getByTestId('conversation-rename-input').press('Escape');
      await row(page, 'Second topic').waitFor();
      // An empty title is refused, in the core's words.
      await row(page, 'Second topic').getByTestId('conversation-rename').click();
      await page.getByTestId('conversation-rename-input').fill('   ');
      await page.getByTestId('conversation-rename-input').press('Enter');
      assert.equal(
        await page.getByTestId('conversation-rename-error').innerText(),
        'The title cannot be empty',
      );
      await page.getByTestId('conversation-rename-input').press('Escape');
      await app.screenshot('conversations-renamed');

      // Delete, then Undo: back, and never deleted.
      await row(page, 'Renamed topic').getByTestId('conversation-delete').click();
      await row(page, 'Renamed topic').waitFor({ state: 'detached' });
      const toast = page.getByTestId('undo-toast');
      assert.match(await toast.innerText(), /Deleted “Renamed topic”/);
      await app.screenshot('conversations-undo-toast');
      await toast.getByTestId('undo-delete').click();
      await row(page, 'Renamed topic').waitFor();

      // Delete, then leave the page before the toast runs out: nothing is deleted.
      await row(page, 'Renamed topic').getByTestId('conversation-delete').click();
      await page.reload();
      await row(page, 'Renamed topic').waitFor();
      assert.deepEqual(await listed(app), ['Second topic', 'Renamed topic']);

      // Delete and let the toast run out: gone from the store too.
      await row(page, 'Second topic').getByTestId('conversation-delete').click();
      await toast.waitFor({ state: 'detached', timeout: WAIT_MS });
      // The deletion is asked for as the toast goes; its answer may still be on the way.
      for (let i = 0; (await listed(app)).length !== 1 && i < 100; i++) await page.waitForTimeout(100);
      assert.deepEqual(await listed(app), ['Renamed topic']);
      await page.reload();
      await row(page, 'Renamed topic').waitFor();
      assert.deepEqual(await titles(page), ['Renamed topic']);
    });
  },
);

/** An export of a conversation of `count` messages, one of them with `word`, for conversation_import. */
function longExport(count, at, word) {
  const second = (i) =>
    `2025-01-01 ${String(Math.floor(i / 3600)).padStart(2, '0')}:${String(Math.floor(i / 60) % 60).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}`;
  const messages = Array.from({ length: count }, (_, i) => ({
    id: `long-${i}`,
    role: i % 2 ? 'assistant' : 'user',
    content:
      i === at
        ? `This one mentions the ${word} once.`
        : i % 2
          ? `Answer ${i}:\n\n- a point\n- another point`
          : `Question ${i}`,
    toolCallsJson: null,
    toolCallId: null,
    createdAt: second(i),
  }));
  return JSON.stringify({
    format: 'pavonix-conversation',
    version: 1,
    conversation: {
      id: 'long-conversation',
      title: 'A long conversation',
      mode: 'chat',
      createdAt: second(0),
      updatedAt: second(count),
    },
    messages,
  });
}

test('search opens a long conversation at the hit and marks it', { timeout: 90_000 }, async () => {
  await withApp(
    'conversations-search',
    { responses: [answer('unused')] },
    async (app) => {
      const { page } = app;
      await page.getByTestId('conversation-search').fill('zebra');
      const hit = page.getByTestId('conversation-hit');
      await hit.waitFor();
      assert.equal(await hit.count(), 1);
      assert.equal(await hit.getByTestId('conversation-hit-snippet').locator('mark').innerText(), 'zebra');
      await app.screenshot('conversations-search');
      await hit.click();

      const marked = page.locator('[data-testid="message-user"][data-highlighted="true"]');
      await marked.waitFor();
      assert.equal(await marked.innerText(), 'This one mentions the zebra once.');
      // In the view, which is far from the conversation's end.
      const placement = await page.evaluate(() => {
        const area = document.querySelector('[data-testid="message-list"]').getBoundingClientRect();
        const box = document.querySelector('[data-highlighted="true"]').getBoundingClientRect();
        const list = document.querySelector('[data-testid="message-list"]');
        return {
          inView: box.top >= area.top && box.bottom <= area.bottom,
          atEnd: list.scrollHeight - list.scrollTop - list.clientHeight < 2,
        };
      });
      assert.deepEqual(placement, { inView: true, atEnd: false });
      await app.screenshot('conversations-search-hit');
      // The mark goes after a moment.
      await marked.waitFor({ state: 'detached', timeout: WAIT_MS });
    },
    { prepare: (app) => app.invoke('conversation_import', { json: longExport(300, 40, 'zebra') }) },
  );
});

test(
  'regenerate the last answer, then edit the question and send it again',
  { timeout: 90_000 },
  async () => {
    const script = {
      responses: [answer('First answer.'), answer('Second answer.'), answer('Answer to the edit.')],
    };
    await withApp('conversations-regenerate-edit', script, async (app) => {
      const { page } = app;
      await sendMessage(page, 'Question one');
      await waitForTurns(page, 1);
      await page.getByTestId('message-regenerate').click();
      await page.getByTestId('markdown').getByText('Second answer.').waitFor();
      await waitForTurns(page, 1);
      assert.deepEqual(await page.getByTestId('markdown').allInnerTexts(), ['Second answer.']);
      const [conversation] = await app.invoke('conversation_list');
      const stored = () => app.invoke('conversation_messages', { conversationId: conversation.id });
      assert.deepEqual(
        (await stored()).map((m) => [m.role, m.content]),
        [
          ['user', 'Question one'],
          ['assistant', 'Second answer.'],
        ],
      );
      // The model was asked the question again, without the answer that went.
      const asked = JSON.parse((await app.modelRequests())[1].body).messages;
      assert.deepEqual(
        asked.filter((m) => m.role !== 'system').map((m) => [m.role, m.content]),
        [['user', 'Question one']],
      );

      await page.getByTestId('message-edit').click();
      const field = page.getByTestId('message-edit-input');
      assert.equal(await field.inputValue(), 'Question one');
      await field.fill('Question one, edited');
      await field.press('Enter');
      await page.getByTestId('markdown').getByText('Answer to the edit.').waitFor();
      await waitForTurns(page, 1);
      assert.deepEqual(await page.getByTestId('message-user').allInnerTexts(), ['Question one, edited']);
      assert.deepEqual(
        (await stored()).map((m) => [m.role, m.content]),
        [
          ['user', 'Question one, edited'],
          ['assistant', 'Answer to the edit.'],
        ],
      );
      await app.screenshot('conversations-edited');
    });
  },
);

test(
  'export downloads Markdown and JSON; import brings the JSON back as a conversation',
  { timeout: 90_000 },
  async () => {
    await withApp(
      'conversations-export-import',
      { responses: [answer('Exported **text**.')] },
      async (app) => {
        const { page } = app;
        await sendMessage(page, 'Export me');
        await waitForTurns(page, 1);
        await page.getByTestId('chat-title').getByText('Export me').waitFor();

        const exported = async (format) => {
          await page.getByTestId('export-button').click();
          const [download] = await Promise.all([
            page.waitForEvent('download'),
            page.getByTestId(`export-${format}`).click(),
          ]);
          const path = join(app.scratch, download.suggestedFilename());
          await download.saveAs(path);
          return { name: download.suggestedFilename(), path, text: readFileSync(path, 'utf8') };
        };
        const markdown = await exported('markdown');
        assert.equal(markdown.name, 'Export me.md');
        assert.match(markdown.text, /^# Export me\n/);
        assert.match(markdown.text, /## User\n+Export me\n/);
        assert.match(markdown.text, /## Assistant\n+Exported \*\*text\*\*\./);

        const json = await exported('json');
        assert.equal(json.name, 'Export me.json');
        const record = JSON.parse(json.text);
        assert.equal(record.format, 'pavonix-conversation');
        assert.equal(record.version, 1);
        assert.deepEqual(
          record.messages.map((m) => [m.role, m.content]),
          [
            ['user', 'Export me'],
            ['assistant', 'Exported **text**.'],
          ],
        );

        // Imported again: its ids are taken, so it comes as a second conversation, and opens.
        await newChat(page);
        const [chooser] = await Promise.all([
          page.waitForEvent('filechooser'),
          page.getByTestId('conversation-import').click(),
        ]);
        await chooser.setFiles(json.path);
        await page.getByTestId('chat-title').getByText('Export me').waitFor();
        await page.getByTestId('message-user').getByText('Export me').waitFor();
        assert.equal(await page.getByTestId('markdown').innerText(), 'Exported text.');
        const all = await app.invoke('conversation_list');
        assert.equal(all.length, 2);
        assert.deepEqual(
          all.map((c) => c.title),
          ['Export me', 'Export me'],
        );

        // A file that is not an export is refused in words.
        const bad = join(app.scratch, 'not-an-export.json');
        writeFileSync(bad, '{"hello":"world"}');
        const [again] = await Promise.all([
          page.waitForEvent('filechooser'),
          page.getByTestId('conversation-import').click(),
        ]);
        await again.setFiles(bad);
        await page
          .getByTestId('toast')
          .getByText(/^Could not import: /)
          .waitFor();
        assert.match(await page.getByTestId('toast').innerText(), /not a Pavonix conversation export/);
        assert.equal((await app.invoke('conversation_list')).length, 2);
      },
    );
  },
);

test('every shortcut, and the help that lists them', { timeout: 90_000 }, async () => {
  await withApp('conversations-shortcuts', { responses: [answer('The last answer.')] }, async (app) => {
    const { page } = app;
    await allowClipboard(app.origin);
    await sendMessage(page, 'Hello there');
    await waitForTurns(page, 1);
    const focused = () =>
      page.evaluate(() => document.activeElement?.dataset?.testid ?? document.activeElement?.localName);
    // Focus moves in an effect after the render that shows the view, so give it that frame.
    const focusMovesTo = async (testid) => {
      await page
        .waitForFunction((id) => document.activeElement?.dataset?.testid === id, testid, { timeout: 5_000 })
        .catch(() => {});
      assert.equal(await focused(), testid);
    };

    // Ctrl+Shift+C: the last answer on the clipboard.
    await page.keyboard.press('Control+Shift+C');
    await page.getByTestId('toast').getByText('Copied the last answer').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'The last answer.');

    // Up in the empty input edits the last message; Esc leaves it.
    await page.getByTestId('chat-input').focus();
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.getByTestId('message-edit-input').inputValue(), 'Hello there');
    await page.keyboard.press('Escape');
    await page.getByTestId('message-edit-input').waitFor({ state: 'detached' });

    // Ctrl+K: the search field, the panel unfolded if it was folded.
    await page.getByTestId('conversation-panel-toggle').click();
    await page.getByTestId('conversation-search').waitFor({ state: 'detached' });
    await page.keyboard.press('Control+k');
    await page.getByTestId('conversation-search').waitFor();
    await focusMovesTo('conversation-search');

    // Ctrl+Shift+O: a new chat, typing in its input.
    await page.keyboard.press('Control+Shift+O');
    await page.getByTestId('chat-empty').waitFor();
    await focusMovesTo('chat-input');

    // ? in a text field is text; outside one, and Ctrl+/, show the help; Esc closes it.
    await page.keyboard.type('?');
    assert.equal(await page.getByTestId('chat-input').inputValue(), '?');
    assert.equal(await page.getByTestId('shortcut-help').count(), 0);
    await page.getByTestId('chat-input').fill('');
    await page.keyboard.press('Control+/');
    const help = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    await help.waitFor();
    assert.ok((await help.getByTestId('shortcut').count()) >= 6);
    await app.screenshot('conversations-shortcut-help');
    await page.keyboard.press('Escape');
    await help.waitFor({ state: 'detached' });
    await page.locator('body').click({ position: { x: 700, y: 300 } });
    await page.keyboard.press('Shift+Slash');
    await help.waitFor();
    await page.keyboard.press('Escape');
    await help.waitFor({ state: 'detached' });

    // The keyboard focus is drawn, and every button has a name.
    await page.keyboard.press('Tab');
    const outline = await page.evaluate(() => {
      const el = document.activeElement;
      return el.matches(':focus-visible') ? getComputedStyle(el).outlineStyle : 'no focus-visible';
    });
    assert.notEqual(outline, 'none');
    assert.notEqual(outline, 'no focus-visible');
    const unnamed = await page.evaluate(() =>
      [...document.querySelectorAll('button')]
        .filter((b) => (b.getAttribute('aria-label') ?? b.innerText ?? '').trim() === '')
        .map((b) => b.outerHTML.slice(0, 80)),
    );
    assert.deepEqual(unnamed, []);
  });
});
