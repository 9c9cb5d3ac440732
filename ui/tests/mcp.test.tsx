// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/components/App';
import { CHECK_DELAY_MS, importedText } from '../src/components/McpSettings';
import { toolChipLabel } from '../src/components/SkillsView';
import type { OpenedFile } from '../src/files';
import { ChatState } from '../src/state/chatState';
import { jsonProblem, readServerStatus, stateLabel } from '../src/state/mcpState';
import { createStates } from '../src/startup';
import type { Skill } from '../src/types';
import { FakeBridge } from './support/fakeBridge';

const status = (name: string, state: string, more: Record<string, unknown> = {}) => ({
  name,
  transport: 'stdio',
  state,
  protocolVersion: null,
  serverName: null,
  serverVersion: null,
  toolCount: null,
  lastError: null,
  ...more,
});

const SERVERS = [
  status('fs', 'ready', { toolCount: 14, serverName: 'secure-filesystem-server', serverVersion: '0.2.0' }),
  status('git', 'failed', {
    lastError: 'MCP server git could not start: exited with status 1\nNo module named mcp_server_git',
  }),
  status('web', 'disabled'),
];

describe('reading the servers', () => {
  it('reads a status entry, whatever else it carries, and says how the server is', () => {
    const read = (value: unknown) => readServerStatus(value);
    expect(read({ name: 'fs', state: 'ready', toolCount: 1, extra: true })).toMatchObject({
      name: 'fs',
      state: 'ready',
      toolCount: 1,
      lastError: null,
    });
    expect(read({ state: 'ready' })).toBeNull();
    // A state the page does not know reads as not started.
    expect(read({ name: 'x', state: 'sleeping' })?.state).toBe('stopped');

    const label = (state: string, toolCount: number | null = null) =>
      stateLabel(readServerStatus(status('s', state, { toolCount }))!);
    expect([
      label('stopped'),
      label('starting'),
      label('ready'),
      label('ready', 1),
      label('ready', 3),
    ]).toEqual(['not started', 'starting', 'ready', 'ready, 1 tool', 'ready, 3 tools']);
    expect([label('failed'), label('disabled')]).toEqual(['failed', 'disabled']);
  });

  it('tells where a configuration stops being JSON', () => {
    expect(jsonProblem('{"mcpServers": {}}')).toBeNull();
    // The place is counted from the text itself, not taken from the engine's wording.
    expect(jsonProblem('{\n  "mcpServers": {\n    "fs": {,}\n  }\n}')).toMatch(
      /^Not valid JSON at line 3, column 12/,
    );
    expect(jsonProblem('')).toMatch(/^Not valid JSON/);
    expect(importedText('{"mcpServers":{"a":{"command":"x"}}}')).toBe(
      '{\n  "mcpServers": {\n    "a": {\n      "command": "x"\n    }\n  }\n}',
    );
    expect(importedText('not json')).toBe('not json');
  });

  it('labels an MCP tool with its server', () => {
    expect(
      toolChipLabel({
        name: 'r',
        description: '',
        toolType: 'mcp',
        parameters: null,
        mcp: { server: 'fs', tool: 'read' },
      }),
    ).toBe('mcp · fs › read');
    expect(toolChipLabel({ name: 'r', description: '', toolType: 'shell', parameters: {} })).toBe('shell');
  });
});

describe("a conversation's MCP servers", () => {
  const chatOn = (bridge: FakeBridge) => new ChatState(bridge, () => {});

  it('sends the choice made before a new conversation with its first message, and keeps it', async () => {
    const bridge = new FakeBridge({
      chat_send: () => ({ conversationId: 'c1', taskId: 't1' }),
      conversation_mcp_servers_set: (args) => args.servers,
    });
    const chat = chatOn(bridge);
    await chat.setMcpServers(['fs']);
    expect(bridge.callsOf('conversation_mcp_servers_set')).toEqual([]);
    await chat.send('hello');
    expect(bridge.callsOf('chat_send')[0].mcpServers).toEqual(['fs']);
    bridge.emit(1, { event: 'done' });

    // Stored now: a change goes to the core at once, and later messages carry none.
    await chat.setMcpServers(['fs', 'git']);
    expect(bridge.callsOf('conversation_mcp_servers_set')).toEqual([
      { conversationId: 'c1', servers: ['fs', 'git'] },
    ]);
    expect(chat.snapshot.mcpServers).toEqual(['fs', 'git']);
    await chat.send('again');
    expect(bridge.callsOf('chat_send')[1]).not.toHaveProperty('mcpServers');

    // A refusal changes nothing.
    bridge.handlers.conversation_mcp_servers_set = () => {
      throw 'No MCP server named `x` is configured';
    };
    await expect(chat.setMcpServers(['x'])).rejects.toBe('No MCP server named `x` is configured');
    expect(chat.snapshot.mcpServers).toEqual(['fs', 'git']);

    chat.startNewConversation('chat');
    expect(chat.snapshot.mcpServers).toEqual([]);
  });

  it("shows an opened conversation's servers, none when they cannot be read", async () => {
    const bridge = new FakeBridge({
      conversation_messages: () => [],
      conversation_mcp_servers: (args) => (args.conversationId === 'a' ? ['fs'] : []),
    });
    const chat = chatOn(bridge);
    await chat.open('a', 'chat');
    await Promise.resolve();
    expect(chat.snapshot.mcpServers).toEqual(['fs']);
    bridge.handlers.conversation_mcp_servers = () => {
      throw 'no';
    };
    await chat.open('b', 'chat');
    await Promise.resolve();
    expect(chat.snapshot.mcpServers).toEqual([]);
  });

  it('shows each notice of a turn under its answer, and the turn goes on', async () => {
    const bridge = new FakeBridge({ chat_send: () => ({ conversationId: 'c', taskId: 't' }) });
    const chat = chatOn(bridge);
    await chat.send('hi');
    bridge.emit(
      1,
      { event: 'notice', data: { message: 'MCP server git could not start: no such file' } },
      { event: 'notice', data: { message: 'The MCP servers attached to this conversation offer 140 tools' } },
      { event: 'token', data: { text: 'Still here' } },
    );
    const answer = chat.snapshot.messages[1];
    expect(answer.notice).toBe(
      'MCP server git could not start: no such file\nThe MCP servers attached to this conversation offer 140 tools',
    );
    expect(answer.content).toBe('Still here');
    expect(chat.snapshot.isStreaming).toBe(true);
  });
});

let root: HTMLElement;
let bridge: FakeBridge;

const byTestId = (id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)!;
const all = (id: string) => Array.from(root.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`));
const click = (id: string) => act(() => byTestId(id).click());
const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

async function type(id: string, text: string) {
  await act(() => {
    const field = byTestId(id) as HTMLInputElement;
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

const CONFIG = { mcpServers: { fs: { command: 'npx', args: ['-y', 'server-filesystem', '/tmp'] } } };

async function mount(handlers: FakeBridge['handlers'] = {}, opened: OpenedFile | null = null) {
  bridge = new FakeBridge({
    skill_list: () => [],
    settings_get: () => ({ apiBase: 'https://api.openai.com/v1', apiKey: '', model: 'gpt-4o' }),
    chat_send: () => ({ conversationId: 'c', taskId: 't' }),
    mcp_server_status: () => SERVERS,
    mcp_servers_get: () => CONFIG,
    mcp_tool_permissions_list: () => [],
    ...handlers,
  });
  const states = createStates(bridge);
  const files = { saveFile: async () => true, openFile: async () => opened };
  await act(async () => {
    render(<App {...states} files={files} />, root);
  });
  await settle();
  return states;
}

beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
  vi.useRealTimers();
});

describe('the Tools menu', () => {
  it('lists the servers with their state, attaches and detaches them', async () => {
    const { chat } = await mount();
    await click('tools-menu-button');
    expect(bridge.callsOf('mcp_server_status').length).toBeGreaterThanOrEqual(2); // at start and on opening
    const rows = all('tools-menu-server');
    expect(rows.map((r) => r.dataset.server)).toEqual(['fs', 'git', 'web']);
    expect(all('tools-menu-state').map((s) => s.textContent)).toEqual([
      'ready, 14 tools',
      'failed',
      'disabled',
    ]);
    expect(rows.map((r) => r.querySelector('.status-dot')?.getAttribute('data-state'))).toEqual([
      'ready',
      'failed',
      'disabled',
    ]);
    const toggles = all('tools-menu-toggle') as HTMLInputElement[];
    expect(toggles.map((t) => t.disabled)).toEqual([false, false, true]);

    await act(() => toggles[0].click());
    expect(chat.snapshot.mcpServers).toEqual(['fs']);
    expect(byTestId('tools-menu-count').textContent).toBe('1');
    await act(() => toggles[0].click());
    expect(chat.snapshot.mcpServers).toEqual([]);
  });

  it('says when no server is configured, and is not there in teach mode', async () => {
    await mount({ mcp_server_status: () => [] });
    await click('tools-menu-button');
    await settle();
    expect(byTestId('tools-menu-empty').textContent).toContain('Add them in Settings');
    await click('nav-teach');
    expect(byTestId('tools-menu-button')).toBeNull();
  });
});

describe('an MCP tool waiting for permission', () => {
  it('names the server and the tool, and can be allowed for good without a skill', async () => {
    await mount();
    await type('chat-input', 'read it');
    await act(() => {
      byTestId('chat-input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await act(() =>
      bridge.emit(1, {
        event: 'toolApprovalRequest',
        data: {
          approvalId: 'q',
          id: 'a',
          name: 'fs_read_text_file',
          skill: null,
          toolType: 'mcp',
          arguments: { path: '/tmp/a' },
          target: 'fs/read_text_file',
          local: false,
          mcp: { server: 'fs', tool: 'read_text_file' },
        },
      }),
    );
    expect(byTestId('tool-approval-mcp-server').textContent).toBe('fs');
    expect(byTestId('tool-approval-mcp-tool').textContent).toBe('read_text_file');
    expect(byTestId('tool-approval-always').textContent).toBe('Always allow this tool');
  });
});

describe('skills view', () => {
  it('shows an MCP tool with its server', async () => {
    const skill: Skill = {
      id: 's',
      name: 'Notes',
      description: 'd',
      version: 1,
      systemPrompt: 'p',
      tools: [
        {
          name: 'read',
          description: '',
          toolType: 'mcp',
          parameters: null,
          mcp: { server: 'fs', tool: 'read_text_file' },
        },
      ],
      tags: [],
      createdAt: '',
      updatedAt: '',
    };
    await mount({ skill_list: () => [skill] });
    await click('nav-skills');
    await settle();
    expect(all('skill-tool').map((c) => c.textContent)).toEqual(['mcp · fs › read_text_file']);
  });
});

describe('the MCP servers in Settings', () => {
  const SSE_REFUSAL =
    'MCP server `old`, `type`: "sse" is the old HTTP+SSE transport, which Pavonix does not support: use ' +
    'the server\'s Streamable HTTP address with "type": "http"';

  it('shows each server, the stderr tail of a failed one, restarts one, and says how they run', async () => {
    await mount({ mcp_server_restart: () => status('git', 'ready') });
    await click('nav-settings');
    await settle();
    expect(byTestId('mcp-rights').textContent).toContain('outside the shell sandbox');
    expect(all('mcp-server').map((s) => [s.dataset.server, s.dataset.state])).toEqual([
      ['fs', 'ready'],
      ['git', 'failed'],
      ['web', 'disabled'],
    ]);
    expect(all('mcp-server-error').map((e) => e.textContent)).toEqual([
      'MCP server git could not start: exited with status 1\nNo module named mcp_server_git',
    ]);
    expect(JSON.parse((byTestId('mcp-config') as HTMLTextAreaElement).value)).toEqual(CONFIG);

    await act(() => all('mcp-server-restart')[1].click());
    await settle();
    expect(bridge.callsOf('mcp_server_restart')).toEqual([{ name: 'git' }]);
  });

  it('checks the configuration as it is typed and saves only what passes', async () => {
    vi.useFakeTimers();
    await mount({
      // The core checks without storing when asked for a dry run.
      mcp_servers_set: (args) => {
        const servers = (args.config as { mcpServers?: Record<string, unknown> }).mcpServers ?? {};
        if ('old' in servers) throw SSE_REFUSAL;
        return args.config;
      },
    });
    await click('nav-settings');
    await settle();
    const problem = () => byTestId('mcp-config-problem');
    const save = () => byTestId('mcp-save') as HTMLButtonElement;
    expect(save().disabled).toBe(true); // nothing changed yet

    await type('mcp-config', '{"mcpServers": {');
    expect(problem().dataset.valid).toBe('false');
    expect(problem().textContent).toMatch(/^Not valid JSON at line 1/);
    expect(bridge.callsOf('mcp_servers_set')).toEqual([]);

    await type('mcp-config', '{"mcpServers": {"old": {"type": "sse", "url": "http://x"}}}');
    expect(problem().dataset.valid).toBe('checking');
    await act(() => {
      vi.advanceTimersByTime(CHECK_DELAY_MS);
    });
    await settle();
    expect(bridge.callsOf('mcp_servers_set').map((args) => args.dryRun)).toEqual([true]);
    expect(problem().textContent).toBe(SSE_REFUSAL);
    expect(save().disabled).toBe(true);

    const good = '{"mcpServers": {"fs": {"command": "npx"}}}';
    await type('mcp-config', good);
    await act(() => {
      vi.advanceTimersByTime(CHECK_DELAY_MS);
    });
    await settle();
    expect(problem().dataset.valid).toBe('true');
    await act(() => save().click());
    await settle();
    expect(bridge.callsOf('mcp_servers_set').filter((args) => !args.dryRun)).toEqual([
      { config: JSON.parse(good) },
    ]);
    expect(byTestId('mcp-note').textContent).toBe('MCP servers saved');
  });

  it('imports a file into the editor, unsaved', async () => {
    const file = {
      name: 'servers.json',
      content: '{"mcpServers":{"git":{"command":"uvx","args":["mcp-server-git"]}}}',
    };
    await mount({ mcp_servers_set: (args) => args.config }, file);
    await click('nav-settings');
    await settle();
    await click('mcp-import');
    await settle();
    expect(JSON.parse((byTestId('mcp-config') as HTMLTextAreaElement).value)).toEqual(
      JSON.parse(file.content),
    );
    await settle();
    expect(bridge.callsOf('mcp_servers_set').filter((args) => !args.dryRun)).toEqual([]);
  });

  it('lists the MCP tools that run unasked and takes one back', async () => {
    let permissions = [{ server: 'fs', tool: 'read_text_file', createdAt: '2025-01-01 00:00:00' }];
    await mount({
      mcp_tool_permissions_list: () => permissions,
      mcp_tool_permission_revoke: () => {
        permissions = [];
        return null;
      },
    });
    await click('nav-settings');
    await settle();
    expect(all('mcp-permission').map((p) => p.querySelector('.mono')?.textContent)).toEqual([
      'fs › read_text_file',
    ]);
    await click('mcp-permission-revoke');
    await settle();
    expect(bridge.callsOf('mcp_tool_permission_revoke')).toEqual([{ server: 'fs', tool: 'read_text_file' }]);
    expect(all('mcp-permission')).toEqual([]);
  });
});
