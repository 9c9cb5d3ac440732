// MCP servers in the browser: a server configured in Settings (its configuration checked as it is
// typed), seen ready, attached to a chat in the input bar's Tools menu, and a turn that calls its
// tool after the question card named the server and the tool.
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { answer, sendMessage, toolCalls, useBrowser, waitForTurns, withApp } from './harness.mjs';

useBrowser();

const SCRIPTED_SERVER = fileURLToPath(
  new URL('../../tests/support/mcp_scripted_server.mjs', import.meta.url),
);

const script = {
  responses: [
    toolCalls([{ id: 'call_echo', name: 'notes_echo', args: { text: 'from the browser' } }]),
    answer('The server said it back.'),
  ],
};

test(
  'a server configured in Settings is attached in the input bar and a turn calls its tool',
  { timeout: 120_000 },
  async () => {
    await withApp('mcp', script, async (app) => {
      const { page } = app;
      await page.getByTestId('nav-settings').click();
      const editor = page.getByTestId('mcp-config');
      const problem = page.getByTestId('mcp-config-problem');
      // The editor is enabled once the stored configuration has loaded into it.
      await page.waitForFunction(() => {
        const field = document.querySelector('[data-testid="mcp-config"]');
        return field !== null && !field.disabled && field.value !== '';
      });
      assert.deepEqual(JSON.parse(await editor.inputValue()), { mcpServers: {} });
      assert.match(await page.getByTestId('mcp-rights').innerText(), /outside the shell sandbox/);

      // Checked as it is typed: the core's refusal names the server and the member.
      await editor.fill('{"mcpServers": {"notes": {"type": "sse", "url": "http://127.0.0.1:9/sse"}}}');
      await page.waitForFunction(
        () =>
          document.querySelector('[data-testid="mcp-config-problem"]')?.getAttribute('data-valid') ===
          'false',
      );
      assert.match(
        await problem.innerText(),
        /^MCP server `notes`, `type`: "sse" is the old HTTP\+SSE transport/,
      );
      assert.equal(await page.getByTestId('mcp-save').isDisabled(), true);

      const config = {
        mcpServers: { notes: { command: 'node', args: [SCRIPTED_SERVER, '--page-size', '50'] } },
      };
      await editor.fill(JSON.stringify(config));
      await page.waitForFunction(
        () =>
          document.querySelector('[data-testid="mcp-config-problem"]')?.getAttribute('data-valid') === 'true',
      );
      await page.getByTestId('mcp-save').click();
      await page.getByTestId('mcp-note').filter({ hasText: 'MCP servers saved' }).waitFor();
      assert.deepEqual((await app.invoke('mcp_servers_get')).mcpServers.notes, config.mcpServers.notes);

      // Saved, not started; Restart starts it now and it comes up ready.
      const row = page.locator('[data-testid="mcp-server"][data-server="notes"]');
      assert.equal(await row.getAttribute('data-state'), 'stopped');
      await row.getByTestId('mcp-server-restart').click();
      await page.locator('[data-testid="mcp-server"][data-server="notes"][data-state="ready"]').waitFor();
      assert.equal(await row.getByTestId('mcp-server-state').innerText(), 'ready');
      await app.screenshot('mcp-settings');

      // Attached to a new chat in the Tools menu.
      await page.getByTestId('nav-chat').click();
      await page.getByTestId('tools-menu-button').click();
      const item = page.locator('[data-testid="tools-menu-server"][data-server="notes"]');
      assert.equal(await item.getByTestId('tools-menu-state').innerText(), 'ready');
      await item.getByTestId('tools-menu-toggle').check();
      assert.equal(await page.getByTestId('tools-menu-count').innerText(), '1');
      await app.screenshot('mcp-tools-menu');
      await page.getByTestId('tools-menu-button').click();

      // The turn offers the server's tools; its call asks first, naming the server and the tool.
      await sendMessage(page, 'Echo something');
      const card = page.getByTestId('tool-approval');
      await card.waitFor();
      assert.equal(await card.getByTestId('tool-approval-name').innerText(), 'notes_echo');
      assert.equal(await card.getByTestId('tool-approval-mcp-server').innerText(), 'notes');
      assert.equal(await card.getByTestId('tool-approval-mcp-tool').innerText(), 'echo');
      assert.equal(await card.getByTestId('tool-approval-target').innerText(), 'notes/echo');
      await app.screenshot('mcp-approval');
      await card.getByTestId('tool-approval-once').click();

      await waitForTurns(page, 1);
      await page.getByTestId('tool-result-toggle').click();
      assert.equal(await page.getByTestId('tool-result-text').innerText(), 'echo: from the browser');
      assert.match(await page.getByTestId('message-assistant').innerText(), /The server said it back\./);
      await app.screenshot('mcp-turn');

      const [request, followUp] = await app.modelRequests();
      const offered = JSON.parse(request.body).tools.map((tool) => tool.function.name);
      assert.ok(offered.includes('notes_echo'), offered.join(' '));
      assert.deepEqual(JSON.parse(followUp.body).messages.at(-1), {
        role: 'tool',
        content: 'echo: from the browser',
        tool_call_id: 'call_echo',
      });

      // The conversation keeps its server; the menu now knows how many tools it has.
      const [conversation] = await app.invoke('conversation_list');
      assert.deepEqual(await app.invoke('conversation_mcp_servers', { conversationId: conversation.id }), [
        'notes',
      ]);
      await page.getByTestId('tools-menu-button').click();
      await item.getByTestId('tools-menu-state').filter({ hasText: 'ready, 10 tools' }).waitFor();
      assert.equal(await item.getByTestId('tools-menu-toggle').isChecked(), true);
    });
  },
);
