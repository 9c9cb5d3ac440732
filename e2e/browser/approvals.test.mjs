// Tool calls that wait for the user's permission, in the browser: the question card with the
// whole command, each of its four answers, Stop while it waits, and a reload while it waits.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { answer, sendMessage, toolCalls, useBrowser, waitForTurns, withApp } from './harness.mjs';

useBrowser();

const SKILL = {
  name: 'Shell Helper',
  description: 'Runs shell commands',
  systemPrompt: 'Run what the user asks for.',
  tools: [
    {
      name: 'run_shell',
      description: 'Runs one shell command',
      toolType: 'shell',
      parameters: { type: 'object', properties: { command: { type: 'string' } }, required: ['command'] },
    },
  ],
  tags: [],
};

/** The router's answer: the skill applies. */
const routed = { json: { choices: [{ message: { role: 'assistant', content: '["Shell Helper"]' } }] } };

/** One turn of the skill: routing, one call of run_shell with `command`, then `closing`. */
const shellTurn = (id, command, closing) => [
  routed,
  toolCalls([{ id, name: 'run_shell', args: { command } }]),
  answer(closing),
];

const createSkill = async (app) => {
  app.skill = await app.invoke('skill_create', { skill: SKILL });
};

/** The card of the call waiting now, once it is there. */
async function waitingCard(page) {
  const card = page.getByTestId('tool-approval');
  await card.waitFor();
  return card;
}

/** Sends a message whose call must run without a question, and waits for the turn's end. */
async function sendUnasked(page, text, turns) {
  await sendMessage(page, text);
  await waitForTurns(page, turns);
  assert.equal(await page.getByTestId('tool-approval').count(), 0);
}

test(
  'a card shows the whole command; Allow once runs it, Deny refuses it and the turn goes on',
  {
    timeout: 120_000,
  },
  async () => {
    let files;
    const script = (scratch) => {
      files = { once: join(scratch, 'once.txt'), denied: join(scratch, 'denied.txt') };
      // Long enough to wrap several times in the card.
      const long = `printf '%s' ${'word-'.repeat(80)}end > ${files.once}`;
      files.long = long;
      return {
        responses: [
          ...shellTurn('call_once', long, 'Written.'),
          ...shellTurn('call_denied', `touch ${files.denied}`, 'Understood, I left it.'),
        ],
      };
    };
    await withApp(
      'approval-once-deny',
      script,
      async (app) => {
        const { page } = app;
        await sendMessage(page, 'Write the words');
        const card = await waitingCard(page);
        assert.equal(await card.getByTestId('tool-approval-name').innerText(), 'run_shell');
        assert.equal(await card.getByTestId('tool-approval-skill').innerText(), 'Shell Helper');
        const target = card.getByTestId('tool-approval-target');
        assert.equal(await target.innerText(), files.long);
        // Wrapped, never cut or scrolled away.
        const box = await target.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
        assert.ok(box.scroll <= box.client, `the command overflows its card: ${JSON.stringify(box)}`);
        await card.getByTestId('tool-approval-arguments-toggle').click();
        assert.deepEqual(JSON.parse(await card.getByTestId('tool-approval-arguments').innerText()), {
          command: files.long,
        });
        assert.equal(existsSync(files.once), false, 'nothing runs before the answer');
        await app.screenshot('approval-card');

        await card.getByRole('button', { name: 'Allow once' }).click();
        await waitForTurns(page, 1);
        assert.equal(await page.getByTestId('tool-approval').count(), 0);
        assert.equal(await page.getByTestId('tool-call').getAttribute('data-status'), 'complete');
        assert.match(readFileSync(files.once, 'utf8'), /^(word-){80}end$/);

        // "Once" holds for that call only: the next one is asked again.
        await sendMessage(page, 'Touch the other file');
        const second = await waitingCard(page);
        await second.getByRole('button', { name: 'Deny' }).click();
        await waitForTurns(page, 2);
        const denied = page.getByTestId('message-assistant').nth(1);
        assert.equal(await denied.getByTestId('tool-call').getAttribute('data-status'), 'denied');
        assert.equal(await denied.getByTestId('tool-call-status').innerText(), 'Denied');
        assert.equal(await denied.getByTestId('markdown').innerText(), 'Understood, I left it.');
        assert.equal(existsSync(files.denied), false);
        await app.screenshot('approval-denied');

        // The model heard of the refusal.
        const requests = await app.modelRequests();
        const last = JSON.parse(requests.at(-1).body).messages.at(-1);
        assert.deepEqual([last.role, last.content], ['tool', 'Error: The user denied this tool call']);

        // A question the core no longer waits for cannot be answered.
        assert.deepEqual(
          await app.call('tool_approve', { approvalId: 'no-such-question', decision: 'once' }),
          {
            status: 404,
            result: 'No pending tool approval with id `no-such-question`',
          },
        );
      },
      { prepare: createSkill },
    );
  },
);

test(
  'Allow in this conversation: the tool is not asked again there, but in a new one',
  {
    timeout: 120_000,
  },
  async () => {
    const script = {
      responses: [
        ...shellTurn('call_1', 'echo one', 'One.'),
        ...shellTurn('call_2', 'echo two', 'Two.'),
        ...shellTurn('call_3', 'echo three', 'Three.'),
      ],
    };
    await withApp(
      'approval-conversation',
      script,
      async (app) => {
        const { page } = app;
        await sendMessage(page, 'Say one');
        await (await waitingCard(page)).getByRole('button', { name: 'Allow in this conversation' }).click();
        await waitForTurns(page, 1);
        await sendUnasked(page, 'Say two', 2);
        const second = page.getByTestId('message-assistant').nth(1);
        await second.getByTestId('tool-result-toggle').click();
        assert.equal(JSON.parse(await second.getByTestId('tool-result-text').innerText()).stdout, 'two\n');

        await page.getByTestId('nav-new-chat').click();
        await sendMessage(page, 'Say three');
        await (await waitingCard(page)).getByRole('button', { name: 'Allow once' }).click();
        await waitForTurns(page, 1);
      },
      { prepare: createSkill },
    );
  },
);

test('Always allow: listed in the skill dialog until revoked there', { timeout: 120_000 }, async () => {
  const script = {
    responses: [
      ...shellTurn('call_1', 'echo one', 'One.'),
      ...shellTurn('call_2', 'echo two', 'Two.'),
      ...shellTurn('call_3', 'echo three', 'Three.'),
    ],
  };
  await withApp(
    'approval-always',
    script,
    async (app) => {
      const { page } = app;
      await sendMessage(page, 'Say one');
      await (await waitingCard(page)).getByRole('button', { name: 'Always allow this tool' }).click();
      await waitForTurns(page, 1);
      const stored = await app.invoke('tool_permissions_list', { skillId: app.skill.id });
      assert.deepEqual(
        stored.map((p) => [p.skillId, p.toolName]),
        [[app.skill.id, 'run_shell']],
      );

      // Not asked again, not even in a new conversation.
      await page.getByTestId('nav-new-chat').click();
      await sendUnasked(page, 'Say two', 1);

      await page.getByTestId('nav-skills').click();
      await page.getByTestId('skill-edit').click();
      const dialog = page.getByTestId('skill-edit-dialog');
      // The dialog loads the permissions after it opens; reading the names waits for nothing.
      await dialog.getByTestId('skill-permissions').waitFor();
      assert.deepEqual(await dialog.getByTestId('skill-permission-name').allInnerTexts(), ['run_shell']);
      await app.screenshot('approval-always-listed');
      await dialog.getByRole('button', { name: 'Revoke run_shell' }).click();
      await dialog.getByTestId('skill-permissions-empty').waitFor();
      assert.deepEqual(await app.invoke('tool_permissions_list', { skillId: app.skill.id }), []);
      await dialog.getByTestId('skill-edit-cancel').click();

      await page.getByTestId('nav-new-chat').click();
      await sendMessage(page, 'Say three');
      await (await waitingCard(page)).getByRole('button', { name: 'Allow once' }).click();
      await waitForTurns(page, 1);
    },
    { prepare: createSkill },
  );
});

test(
  'Stop while a card waits ends the call as cancelled; a reload shows the card again',
  {
    timeout: 120_000,
  },
  async () => {
    let marker;
    const script = (scratch) => {
      marker = join(scratch, 'ran.txt');
      return {
        responses: [
          ...shellTurn('call_1', `touch ${marker}`, 'Touched.'),
          ...shellTurn('call_2', `touch ${marker}`, 'never used'),
        ],
      };
    };
    await withApp(
      'approval-stop',
      script,
      async (app) => {
        const { page } = app;
        const stop = page.getByRole('button', { name: 'Stop', exact: true });

        // Answered from a reloaded page.
        await sendMessage(page, 'Touch it');
        await waitingCard(page);
        await page.reload();
        const card = await waitingCard(page);
        assert.equal(await card.getByTestId('tool-approval-target').innerText(), `touch ${marker}`);
        await stop.waitFor();
        await app.screenshot('approval-after-reload');
        await card.getByRole('button', { name: 'Allow once' }).click();
        await stop.waitFor({ state: 'detached' });
        await waitForTurns(page, 1);
        assert.equal(existsSync(marker), true);
        assert.equal(await page.getByTestId('markdown').innerText(), 'Touched.');

        // Stopped while it waits.
        rmSync(marker);
        await sendMessage(page, 'Touch it again');
        await waitingCard(page);
        await stop.click();
        await page.getByTestId('message-stopped').waitFor();
        await waitForTurns(page, 2);
        const stopped = page.getByTestId('message-assistant').nth(1);
        assert.equal(await stopped.getByTestId('tool-approval').count(), 0);
        assert.equal(await stopped.getByTestId('tool-call').getAttribute('data-status'), 'cancelled');
        assert.equal(existsSync(marker), false);
        const [task] = (await app.invoke('task_list')).filter((t) => t.description === 'Touch it again');
        assert.deepEqual([task.status, task.pendingApprovals], ['cancelled', []]);
      },
      { prepare: createSkill },
    );
  },
);
