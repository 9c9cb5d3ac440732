// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/components/App';
import { createStates } from '../src/startup';
import type { Skill } from '../src/types';
import { LOST_UPDATES_NOTE } from '../src/state/chatState';
import { FakeBridge } from './support/fakeBridge';

const weather: Skill = {
  id: 'w',
  name: 'Weather',
  description: 'Looks up the weather',
  version: 3,
  systemPrompt: 'Use the tool.',
  tools: [{ name: 'get_weather', description: 'Fetches it', toolType: 'http', parameters: {} }],
  tags: ['web', 'daily'],
  createdAt: '',
  updatedAt: '',
};

let root: HTMLElement;
let bridge: FakeBridge;

async function mount(skills: Skill[] = [], handlers: FakeBridge['handlers'] = {}) {
  bridge = new FakeBridge({
    skill_list: () => skills,
    skill_update: () => weather,
    skill_delete: () => null,
    settings_get: () => ({ apiBase: 'https://api.openai.com/v1', apiKey: '', model: 'gpt-4o' }),
    settings_update: () => null,
    chat_send: () => ({ conversationId: 'c', taskId: 't' }),
    ...handlers,
  });
  // The page's own wiring: the skill list and the settings start loading at once.
  const states = createStates(bridge);
  await act(async () => {
    render(<App {...states} />, root);
  });
  await settle();
  return states;
}

const byTestId = (id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)!;
const all = (id: string) => Array.from(root.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`));
const click = (id: string) => act(() => byTestId(id).click());
const highlighted = () =>
  all('nav-new-chat')
    .concat(all('nav-chat'), all('nav-skills'), all('nav-teach'), all('nav-settings'))
    .filter((b) => b.getAttribute('aria-current') === 'page')
    .map((b) => b.title);

async function type(id: string, text: string) {
  const field = byTestId(id) as HTMLInputElement;
  await act(() => {
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

/** Lets pending promise callbacks run (also under fake timers). */
const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

async function press(key: string, shiftKey = false) {
  await act(() => {
    byTestId('chat-input').dispatchEvent(
      new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }),
    );
  });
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

describe('shell and chat view', () => {
  it('opens on an empty chat; teaching switches texts, marker and highlight', async () => {
    await mount();
    expect(byTestId('chat-empty').textContent).toContain('Start a Conversation');
    expect(highlighted()).toEqual(['Chat']);
    expect(byTestId('chat-input').getAttribute('placeholder')).toBe('Type a message...');
    expect(byTestId('teach-marker')).toBeNull();

    await click('nav-teach');
    expect(byTestId('chat-empty').textContent).toContain('Teach a New Skill');
    expect(highlighted()).toEqual(['Teach New Skill']);
    expect(byTestId('teach-marker').textContent).toBe('TEACH');
    expect(byTestId('chat-input').getAttribute('placeholder')).toBe(
      'Describe the skill you want to teach...',
    );
  });

  it('sends trimmed text on Enter, not on Shift+Enter or white space, and locks while streaming', async () => {
    const { chat } = await mount();
    await type('chat-input', '   ');
    expect((byTestId('send-button') as HTMLButtonElement).disabled).toBe(true);
    await press('Enter');
    expect(bridge.callsOf('chat_send')).toHaveLength(0);

    await type('chat-input', '  hello\nthere  ');
    await press('Enter', true);
    expect(bridge.callsOf('chat_send')).toHaveLength(0);
    await press('Enter');
    expect(bridge.callsOf('chat_send')[0].message).toBe('hello\nthere');
    expect((byTestId('chat-input') as HTMLTextAreaElement).value).toBe('');
    expect(all('message-user').map((m) => m.textContent)).toEqual(['hello\nthere']);
    expect((byTestId('chat-input') as HTMLTextAreaElement).disabled).toBe(true);
    expect(byTestId('streaming-cursor')).not.toBeNull();

    await act(() => bridge.emit(1, { event: 'done' }));
    expect(chat.snapshot.isStreaming).toBe(false);
    expect((byTestId('chat-input') as HTMLTextAreaElement).disabled).toBe(false);
    expect(byTestId('streaming-cursor')).toBeNull();
  });

  it('ends an answer whose updates were lost with a note and frees the input', async () => {
    await mount();
    await type('chat-input', 'hello');
    await press('Enter');
    await act(() => bridge.emit(1, { event: 'token', data: { text: 'Part of it' } }));
    expect(byTestId('message-notice')).toBeNull();

    await act(() => bridge.lose(1));
    expect(byTestId('message-notice').textContent).toBe(LOST_UPDATES_NOTE);
    expect(byTestId('markdown').textContent).toContain('Part of it');
    expect(byTestId('streaming-cursor')).toBeNull();
    expect((byTestId('chat-input') as HTMLTextAreaElement).disabled).toBe(false);
  });

  it('shows reasoning open while it streams, folded once the answer begins, and the counts', async () => {
    await mount();
    await type('chat-input', 'why?');
    await press('Enter');
    expect(byTestId('thinking')).toBeNull();
    await act(() => bridge.emit(1, { event: 'reasoning', data: { text: 'Weigh it.' } }));
    const block = byTestId('thinking') as HTMLDetailsElement;
    expect(block.open).toBe(true);
    expect(byTestId('thinking-toggle').textContent).toBe('Thinking…');
    expect(byTestId('thinking-text').textContent).toBe('Weigh it.');

    await act(() =>
      bridge.emit(
        1,
        { event: 'token', data: { text: 'Because.' } },
        { event: 'usage', data: { promptTokens: 5, completionTokens: 3, totalTokens: 8 } },
        { event: 'done' },
      ),
    );
    expect((byTestId('thinking') as HTMLDetailsElement).open).toBe(false);
    expect(byTestId('thinking-toggle').textContent).toMatch(/^Thought for /);
    expect(byTestId('message-usage').textContent).toBe('8 tokens (5 in, 3 out)');
  });
});

describe('stopping a turn', () => {
  const escape = () =>
    act(() => {
      document.body.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }),
      );
    });

  it('turns the send button into Stop while a turn runs; Stop and Esc stop it, not under a dialog', async () => {
    await mount([], { task_cancel: () => null });
    await type('chat-input', 'hello');
    await press('Enter');
    expect(byTestId('send-button')).toBeNull();
    const stop = byTestId('stop-button') as HTMLButtonElement;
    expect(stop.getAttribute('aria-label')).toBe('Stop');
    await act(() => stop.click());
    expect(bridge.callsOf('task_cancel')).toEqual([{ taskId: 't' }]);
    expect((byTestId('stop-button') as HTMLButtonElement).disabled).toBe(true);

    await act(() =>
      bridge.emit(1, { event: 'token', data: { text: 'Half' } }, { event: 'cancelled' }, { event: 'done' }),
    );
    expect(byTestId('message-stopped').textContent).toBe('Stopped');
    expect(byTestId('message-notice')).toBeNull();
    expect(byTestId('stop-button')).toBeNull();
    expect(byTestId('send-button')).not.toBeNull();

    await type('chat-input', 'again');
    await press('Enter');
    const dialog = document.createElement('div');
    dialog.setAttribute('role', 'dialog');
    dialog.setAttribute('aria-modal', 'true');
    document.body.append(dialog);
    await escape();
    expect(bridge.callsOf('task_cancel')).toHaveLength(1);
    dialog.remove();
    await escape();
    expect(bridge.callsOf('task_cancel')).toHaveLength(2);
  });
});

describe('a tool call waiting for permission', () => {
  const target = `curl -s https://example.com/${'very/long/path/'.repeat(30)}?q=1 | tee /tmp/out.txt`;
  const ask = {
    event: 'toolApprovalRequest',
    data: {
      approvalId: 'q-1',
      id: 'a',
      name: 'run_command',
      skill: 'Fetcher',
      toolType: 'shell',
      arguments: { command: target },
      target,
    },
  };

  it('shows the whole target and the arguments, sends each answer, and shows a refusal', async () => {
    await mount([], {
      tool_approve: () => {
        throw 'No pending tool approval with id `q-1`';
      },
    });
    await type('chat-input', 'fetch');
    await press('Enter');
    await act(() =>
      bridge.emit(
        1,
        { event: 'toolCallStart', data: { id: 'a', name: 'run_command' } },
        { event: 'toolCallComplete', data: { id: 'a' } },
        ask,
      ),
    );
    expect(byTestId('tool-call')).toBeNull();
    expect(byTestId('tool-approval-target').textContent).toBe(target);
    expect(byTestId('tool-approval-skill').textContent).toBe('Fetcher');
    expect(JSON.parse(byTestId('tool-approval-arguments').textContent!)).toEqual({ command: target });
    expect(
      ['once', 'conversation', 'always', 'deny'].map((d) => byTestId(`tool-approval-${d}`).textContent),
    ).toEqual(['Allow once', 'Allow in this conversation', 'Always allow this tool', 'Deny']);

    await click('tool-approval-always');
    await settle();
    expect(byTestId('tool-approval-error').textContent).toBe(
      'Could not answer: No pending tool approval with id `q-1`',
    );

    bridge.handlers.tool_approve = () => null;
    await click('tool-approval-deny');
    await settle();
    expect(bridge.callsOf('tool_approve')).toEqual([
      { approvalId: 'q-1', decision: 'always' },
      { approvalId: 'q-1', decision: 'deny' },
    ]);
    expect(byTestId('tool-approval')).toBeNull();
    await act(() =>
      bridge.emit(1, {
        event: 'toolResult',
        data: { id: 'a', result: 'Error: The user denied this tool call' },
      }),
    );
    expect(byTestId('tool-call').dataset.status).toBe('denied');
    expect(byTestId('tool-call-status').textContent).toBe('Denied');
  });

  it('says when an HTTP call goes to the local network', async () => {
    await mount();
    await type('chat-input', 'fetch');
    await press('Enter');
    const http = (approvalId: string, id: string, url: string, local: boolean) => ({
      event: 'toolApprovalRequest',
      data: {
        ...ask.data,
        approvalId,
        id,
        toolType: 'http',
        arguments: { url },
        target: `GET ${url}`,
        local,
      },
    });
    await act(() =>
      bridge.emit(
        1,
        http('q-2', 'b', 'http://127.0.0.1:8080/admin', true),
        http('q-3', 'c', 'https://example.com/', false),
      ),
    );
    const cards = all('tool-approval');
    expect(
      cards.map((card) => card.querySelector('[data-testid="tool-approval-local"]')?.textContent),
    ).toEqual(['local network: this computer or a private network', undefined]);
  });

  it('offers no lasting permission for an operation that no skill owns', async () => {
    await mount();
    await type('chat-input', 'fetch');
    await press('Enter');
    await act(() => bridge.emit(1, { ...ask, data: { ...ask.data, skill: null } }));
    expect(byTestId('tool-approval-skill')).toBeNull();
    expect(
      all('tool-approval').flatMap((card) =>
        Array.from(card.querySelectorAll('button'), (b) => b.textContent),
      ),
    ).toEqual(['Allow once', 'Allow in this conversation', 'Deny']);
  });
});

describe('skills view', () => {
  it('shows the empty state with its count line', async () => {
    await mount([]);
    await click('nav-skills');
    expect(byTestId('skill-count').textContent).toBe('0 skills learned');
    expect(byTestId('teach-first-skill').textContent).toBe('Teach First Skill');
    await click('teach-first-skill');
    expect(highlighted()).toEqual(['Teach New Skill']);
  });

  it('shows cards, saves all four members from the dialog and deletes without asking', async () => {
    await mount([weather]);
    await click('nav-skills');
    expect(byTestId('skill-count').textContent).toBe('1 skill learned');
    expect(all('skill-tool').map((c) => c.textContent)).toEqual(['http']);
    expect(all('skill-tag').map((c) => c.textContent)).toEqual(['web', 'daily']);
    expect(byTestId('skill-version').textContent).toBe('v3');

    await click('skill-edit');
    expect((byTestId('skill-edit-tags') as HTMLInputElement).value).toBe('web, daily');
    await type('skill-edit-tags', 'a, , b,  ');
    await click('skill-edit-save');
    await settle();
    expect(byTestId('skill-edit-dialog')).toBeNull();
    expect(bridge.callsOf('skill_update')).toEqual([
      {
        id: 'w',
        updates: {
          name: 'Weather',
          description: 'Looks up the weather',
          systemPrompt: 'Use the tool.',
          tags: ['a', 'b'],
        },
      },
    ]);

    await click('skill-delete');
    expect(bridge.callsOf('skill_delete')).toEqual([{ id: 'w' }]);
  });
});

describe('always-allowed tools in the skill dialog', () => {
  it('lists them and revokes one, or says there are none', async () => {
    let stored = [
      { skillId: 'w', toolName: 'get_weather', createdAt: '2025-01-01 10:00:00' },
      { skillId: 'w', toolName: 'post_note', createdAt: '2025-01-02 10:00:00' },
    ];
    await mount([weather], {
      tool_permissions_list: () => stored,
      tool_permission_revoke: (args) => {
        stored = stored.filter((p) => p.toolName !== args.toolName);
        return null;
      },
    });
    await click('nav-skills');
    await click('skill-edit');
    await settle();
    expect(bridge.callsOf('tool_permissions_list')).toEqual([{ skillId: 'w' }]);
    expect(all('skill-permission-name').map((n) => n.textContent)).toEqual(['get_weather', 'post_note']);
    await act(() => all('skill-permission-revoke')[0].click());
    await settle();
    expect(bridge.callsOf('tool_permission_revoke')).toEqual([{ skillId: 'w', toolName: 'get_weather' }]);
    expect(all('skill-permission-name').map((n) => n.textContent)).toEqual(['post_note']);
    await act(() => byTestId('skill-permission-revoke').click());
    await settle();
    expect(byTestId('skill-permissions-empty')).not.toBeNull();
  });

  it('shows why they could not be loaded, and a refused revoke', async () => {
    await mount([weather], {
      tool_permissions_list: () => [{ skillId: 'w', toolName: 'get_weather', createdAt: '' }],
      tool_permission_revoke: () => {
        throw 'database is locked';
      },
    });
    await click('nav-skills');
    await click('skill-edit');
    await settle();
    await click('skill-permission-revoke');
    await settle();
    expect(byTestId('skill-permissions-error').textContent).toBe(
      'Could not revoke get_weather: database is locked',
    );
    expect(all('skill-permission')).toHaveLength(1);

    bridge.handlers.tool_permissions_list = () => {
      throw 'Unknown command tool_permissions_list';
    };
    await click('skill-edit-cancel');
    await click('skill-edit');
    await settle();
    expect(byTestId('skill-permissions-error').textContent).toBe(
      'Could not load the always-allowed tools: Unknown command tool_permissions_list',
    );
  });
});

describe('a failed skill save', () => {
  it('keeps the dialog open with the edits and the reason, until a save succeeds', async () => {
    const refused = 'error returned from database: (code: 2067) UNIQUE constraint failed: skills.name';
    await mount([weather], {
      skill_update: () => {
        throw refused;
      },
    });
    await click('nav-skills');
    await click('skill-edit');
    await type('skill-edit-name', 'Taken');
    await type('skill-edit-tags', 'x, y');
    const listed = bridge.callsOf('skill_list').length;
    await click('skill-edit-save');
    await settle();
    expect(byTestId('skill-edit-error').textContent).toBe(`Could not save: ${refused}`);
    expect((byTestId('skill-edit-name') as HTMLInputElement).value).toBe('Taken');
    expect((byTestId('skill-edit-tags') as HTMLInputElement).value).toBe('x, y');
    expect((byTestId('skill-edit-save') as HTMLButtonElement).disabled).toBe(false);
    expect(bridge.callsOf('skill_list')).toHaveLength(listed);

    bridge.handlers.skill_update = () => weather;
    await type('skill-edit-name', 'Free');
    await click('skill-edit-save');
    await settle();
    expect(byTestId('skill-edit-dialog')).toBeNull();
    expect(bridge.callsOf('skill_update').map((args) => (args.updates as { name: string }).name)).toEqual([
      'Taken',
      'Free',
    ]);
  });
});

describe('settings view', () => {
  const brokenKey = {
    version: '0.2.0',
    dataDir: '/data',
    credentialStore: 'file /data/credentials.json',
    credentialProblem: 'Credential file /data/credentials.json is damaged; save the API key again',
  };

  it('shows why a save failed in place of the confirmation, keeping the edits', async () => {
    await mount([], {
      settings_update: () => {
        throw 'Credential store unavailable: cannot read /data/credentials.json: Is a directory';
      },
    });
    await click('nav-settings');
    await type('settings-api-key', 'sk-new');
    await click('settings-save');
    await settle();
    expect(byTestId('settings-error').textContent).toBe(
      'Could not save: Credential store unavailable: cannot read /data/credentials.json: Is a directory',
    );
    expect(byTestId('settings-saved')).toBeNull();
    expect((byTestId('settings-api-key') as HTMLInputElement).value).toBe('sk-new');

    bridge.handlers.settings_update = () => null;
    await click('settings-save');
    await settle();
    expect(byTestId('settings-error')).toBeNull();
    expect(byTestId('settings-saved').textContent).toBe('Settings saved!');
  });

  it('shows a stored key that could not be read beside its field, until the key is saved', async () => {
    await mount([], { app_status: () => brokenKey });
    await click('nav-settings');
    await settle();
    const key = byTestId('settings-api-key');
    expect(byTestId('settings-api-key-problem').textContent).toBe(brokenKey.credentialProblem);
    expect(key.getAttribute('aria-invalid')).toBe('true');
    expect(key.getAttribute('aria-describedby')).toBe('settings-api-key-problem');
    expect(all('settings-about').map((list) => list.textContent)).toEqual([
      'Version0.2.0Data folder/dataAPI key kept infile /data/credentials.json',
    ]);

    bridge.handlers.app_status = () => ({ ...brokenKey, credentialProblem: null });
    await type('settings-api-key', 'sk-again');
    await click('settings-save');
    await settle();
    expect(byTestId('settings-api-key-problem')).toBeNull();
    expect(key.getAttribute('aria-invalid')).toBeNull();
  });

  it('shows settings that could not be loaded, and loads them again when the view opens', async () => {
    await mount([], {
      settings_get: () => {
        throw 'database is locked';
      },
    });
    await click('nav-settings');
    await settle();
    expect(byTestId('settings-load-error').textContent).toBe(
      'Could not load the stored settings: database is locked',
    );

    bridge.handlers.settings_get = () => ({ apiBase: 'http://127.0.0.1:9/v1', apiKey: 'k', model: 'm' });
    await click('nav-chat');
    await click('nav-settings');
    await settle();
    expect(byTestId('settings-load-error')).toBeNull();
    expect((byTestId('settings-model') as HTMLInputElement).value).toBe('m');
  });

  const stored = { askBeforeTools: true, shellSandbox: 'off', workspaceFolder: '' };
  const check = (id: string) => (byTestId(id) as HTMLInputElement).checked;

  it('shows the tool safety preferences and saves them with the settings', async () => {
    await mount([], { preferences_get: () => stored, preferences_update: (args) => args.preferences });
    await click('nav-settings');
    expect(check('settings-ask-before-tools')).toBe(true);
    expect(byTestId('settings-ask-before-tools').getAttribute('role')).toBe('switch');
    expect(check('settings-shell-sandbox-off')).toBe(true);
    expect(root.textContent).toContain("Shell commands run with your user's full rights");
    // what Off leaves open is said next to the choice
    expect(root.textContent).toContain('ask your unlocked keyring for any secret');
    expect(root.textContent).toContain("including Pavonix's data directory");

    await act(() => byTestId('settings-ask-before-tools').click());
    await act(() => byTestId('settings-shell-sandbox-isolated').click());
    await type('settings-workspace-folder', '  /home/me/work  ');
    await type('settings-sandbox-env', ' GOPATH,  CARGO_HOME ');
    // Asking for token counts is off unless stored, and says why.
    expect(check('settings-request-usage')).toBe(false);
    expect(root.textContent).toContain('some services refuse a request with a member they do not know');
    await act(() => byTestId('settings-request-usage').click());
    await click('settings-save');
    await settle();
    expect(bridge.callsOf('preferences_update')).toEqual([
      {
        preferences: {
          askBeforeTools: false,
          shellSandbox: 'isolated',
          workspaceFolder: '/home/me/work',
          sandboxEnv: ['GOPATH', 'CARGO_HOME'],
          requestUsage: true,
        },
      },
    ]);
    expect(bridge.callsOf('settings_update')).toHaveLength(1);
    expect(byTestId('settings-saved')).not.toBeNull();
    expect(check('settings-shell-sandbox-isolated')).toBe(true);
    expect((byTestId('settings-workspace-folder') as HTMLInputElement).value).toBe('/home/me/work');
    expect((byTestId('settings-sandbox-env') as HTMLInputElement).value).toBe('GOPATH CARGO_HOME');
  });

  it('adds and removes skill folders at once, and shows why one is refused', async () => {
    let folders = ['/srv/skills'];
    await mount([], {
      preferences_get: () => ({ ...stored, skillFolders: folders }),
      preferences_update: (args) => {
        const asked = (args.preferences as { skillFolders: string[] }).skillFolders;
        const bad = asked.find((folder) => !folder.startsWith('/') && !folder.startsWith('~'));
        if (bad) throw `A skill folder must be a full path (starting with / or ~/): ${bad}`;
        folders = asked.map((folder) => folder.replace(/^~/, '/home/me'));
        return { ...stored, skillFolders: folders };
      },
    });
    await click('nav-settings');
    await settle();
    const shown = () => all('skill-root').map((row) => row.dataset.folder);
    expect(shown()).toEqual(['~/.agents/skills', '/srv/skills']);

    await type('skill-root-input', 'notes/skills');
    await click('skill-root-add');
    await settle();
    expect(byTestId('skill-root-problem').textContent).toBe(
      'A skill folder must be a full path (starting with / or ~/): notes/skills',
    );
    expect((byTestId('skill-root-input') as HTMLInputElement).value).toBe('notes/skills');
    expect(shown()).toEqual(['~/.agents/skills', '/srv/skills']);

    // Stored at once, as the core keeps it; Save is not needed.
    await type('skill-root-input', ' ~/skills ');
    await click('skill-root-add');
    await settle();
    expect(byTestId('skill-root-problem')).toBeNull();
    expect(shown()).toEqual(['~/.agents/skills', '/srv/skills', '/home/me/skills']);
    expect((byTestId('skill-root-input') as HTMLInputElement).value).toBe('');

    await act(() => all('skill-root-remove')[0].click());
    await settle();
    expect(shown()).toEqual(['~/.agents/skills', '/home/me/skills']);
    expect(bridge.callsOf('preferences_update').map((call) => call.preferences)).toEqual([
      { skillFolders: ['/srv/skills', 'notes/skills'] },
      { skillFolders: ['/srv/skills', '~/skills'] },
      { skillFolders: ['/home/me/skills'] },
    ]);
    expect(bridge.callsOf('settings_update')).toHaveLength(0);
  });

  it('shows a refused preferences save on its own, keeping what was chosen', async () => {
    await mount([], {
      preferences_get: () => stored,
      preferences_update: () => {
        throw 'invalid value for preference `shellSandbox`';
      },
    });
    await click('nav-settings');
    await act(() => byTestId('settings-shell-sandbox-workspace').click());
    await type('settings-workspace-folder', '/w');
    await click('settings-save');
    await settle();
    expect(byTestId('settings-preferences-error').textContent).toBe(
      'Could not save the tool safety settings: invalid value for preference `shellSandbox`',
    );
    expect(byTestId('settings-error')).toBeNull();
    expect(byTestId('settings-saved')).toBeNull();
    expect(check('settings-shell-sandbox-workspace')).toBe(true);
    expect((byTestId('settings-workspace-folder') as HTMLInputElement).value).toBe('/w');
  });

  it('leaves preferences that could not be loaded alone, and loads them again when the view opens', async () => {
    await mount([], {
      preferences_get: () => {
        throw 'database is locked';
      },
      preferences_update: () => null,
    });
    await click('nav-settings');
    await settle();
    expect(byTestId('settings-preferences-load-error').textContent).toBe(
      'Could not load the tool safety settings: database is locked',
    );
    expect((byTestId('settings-ask-before-tools') as HTMLInputElement).disabled).toBe(true);
    await click('settings-save');
    await settle();
    expect(bridge.callsOf('preferences_update')).toEqual([]);
    expect(byTestId('settings-saved')).not.toBeNull();

    bridge.handlers.preferences_get = () => ({ ...stored, askBeforeTools: false });
    await click('nav-chat');
    await click('nav-settings');
    await settle();
    expect(byTestId('settings-preferences-load-error')).toBeNull();
    expect(check('settings-ask-before-tools')).toBe(false);
  });

  it('saves trimmed values and shows the confirmation for two seconds from the first save', async () => {
    await mount();
    await click('nav-settings');
    expect((byTestId('settings-model') as HTMLInputElement).value).toBe('gpt-4o');
    // This core does not know app_status: it was asked, and the view goes on without it.
    expect(bridge.callsOf('app_status')).toHaveLength(1);
    expect(byTestId('settings-about')).toBeNull();
    expect(byTestId('settings-api-key-problem')).toBeNull();
    vi.useFakeTimers();
    await type('settings-model', '  gpt-x  ');
    await click('settings-save');
    await settle();
    expect(bridge.callsOf('settings_update')).toEqual([
      { settings: { apiBase: 'https://api.openai.com/v1', apiKey: '', model: 'gpt-x' } },
    ]);
    expect((byTestId('settings-model') as HTMLInputElement).value).toBe('gpt-x');
    expect(byTestId('settings-saved').textContent).toBe('Settings saved!');

    await act(() => {
      vi.advanceTimersByTime(1000);
    });
    await click('settings-save');
    await settle();
    await act(() => {
      vi.advanceTimersByTime(999);
    });
    expect(byTestId('settings-saved')).not.toBeNull();
    await act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(byTestId('settings-saved')).toBeNull();
  });
});
