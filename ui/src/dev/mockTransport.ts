import { deliver, type Transport } from '../bridge';
import { DEFAULT_PREFERENCES, DEFAULT_SETTINGS, readPreferences } from '../state/settingsState';
import { CANCELLED_RESULT, DENIED_RESULT } from '../state/storedMessages';
import type {
  AppSettings,
  ChatMode,
  ConversationSummary,
  Preferences,
  Skill,
  StoredMessage,
  TaskInfo,
  TaskStatus,
  ToolApprovalRequest,
} from '../types';

/*
 * A scripted stand-in for the core, for looking at the page without it and for the
 * rendering benchmark. It is built only into the mock page (mock.html), never into dist/.
 */

type Event = { event: string; data?: Record<string, unknown> };

export interface ReplyScript {
  /** The answer's tokens, sent in order. */
  tokens: string[];
  /** Gap between tokens; 0 sends each in its own task as fast as the page takes them. */
  intervalMs: number;
  /** Events sent before the first token. */
  before?: Event[];
  /** Events sent after the last token, before "done". */
  after?: Event[];
  /** A tool call made before the first token (after `before`); asked about first when asking is on. */
  tool?: { id: string; name: string; skill: string; arguments: Record<string, unknown>; result: string };
}

/** A turn of the scripted core, as `task_list` shows it and `task_cancel` stops it. */
interface MockTurn {
  task: TaskInfo;
  stopped: boolean;
  /** Wakes whatever the turn waits for when it is stopped. */
  wake: Array<() => void>;
  /** The answers awaited for its questions, by approval id. */
  answers: Map<string, (decision: string) => void>;
}

/** A stored conversation of the scripted core. */
export interface MockConversation {
  id: string;
  /** Set when the user renamed it. */
  title: string | null;
  mode: ChatMode;
  createdAt: string;
  updatedAt: string;
  messages: StoredMessage[];
}

interface Permission {
  skillId: string;
  toolName: string;
  createdAt: string;
}

const demoAnswer = `Here is what I found.

## Summary

The mean of $n$ samples is $\\bar{x} = \\frac{1}{n}\\sum_{i=1}^{n} x_i$, and its variance shrinks like $\\sigma^2 / n$.

$$
\\int_0^\\infty e^{-x^2} dx = \\frac{\\sqrt{\\pi}}{2}
$$

| City | Temperature | Sky |
|---|---:|---|
| Oslo | 4 °C | cloudy |
| Rome | 17 °C | clear |

\`\`\`python
def mean(values):
    return sum(values) / len(values)
\`\`\`

- [x] read the data
- [ ] plot it[^1]

[^1]: Plotting needs a display.
`;

function splitIntoTokens(text: string): string[] {
  return text.match(/\s*\S+/g) ?? [];
}

function sampleSkills(): Skill[] {
  const now = '2025-01-01 12:00:00';
  return [
    {
      id: '0b7f0c4e-5b1a-4f4c-9a57-5d8f3f0e2a11',
      name: 'Weather',
      description: 'Looks up the current weather for a city through a public HTTP API and summarises it.',
      version: 3,
      systemPrompt: 'Use the weather tool to answer questions about the weather.',
      tools: [{ name: 'get_weather', description: 'Fetches the weather', toolType: 'http', parameters: {} }],
      tags: ['web', 'daily'],
      createdAt: now,
      updatedAt: now,
    },
    {
      id: '7d4d8a2b-1c2e-4b8e-8d4f-0e6a9b3c5d22',
      name: 'File Summary',
      description: 'Reads a text file and writes a short summary of it next to the original.',
      version: 1,
      systemPrompt: 'Read the file, then write the summary.',
      tools: [
        { name: 'read_file', description: 'Reads a file', toolType: 'file_read', parameters: {} },
        { name: 'write_file', description: 'Writes a file', toolType: 'file_write', parameters: {} },
      ],
      tags: [],
      createdAt: now,
      updatedAt: now,
    },
  ];
}

export class MockCore implements Transport {
  skills: Skill[] = sampleSkills();
  settings: AppSettings = { ...DEFAULT_SETTINGS };
  /** Why the stored key cannot be read, as `app_status` tells it; saving the settings clears it. */
  credentialProblem: string | null = null;
  /** The next reply; when unset, a demonstration answer is made from the message. */
  nextReply: ReplyScript | undefined;
  preferences: Preferences = { ...DEFAULT_PREFERENCES };
  /** The tools the user always allows. */
  permissions: Permission[] = [];
  /** Settles when the last started turn has sent "done". */
  turnFinished: Promise<void> = Promise.resolve();
  private count = 0;
  private turns: MockTurn[] = [];
  conversations = new Map<string, MockConversation>();
  /** Tools allowed for the rest of a conversation: `conversationId tool`. */
  private allowedInConversation = new Set<string>();

  eventsReady(): Promise<void> {
    return Promise.resolve();
  }

  async invoke(cmd: string, rawArgs: Record<string, unknown>): Promise<unknown> {
    // As on the wire: a channel travels as its id, and the answer as JSON text the page parses.
    const args = JSON.parse(JSON.stringify(rawArgs)) as Record<string, any>;
    const text = JSON.stringify((await this.answer(cmd, args)) ?? null);
    // The answer arrives in a task of its own, as a response from the network does.
    await nextTask();
    return JSON.parse(text);
  }

  private async answer(cmd: string, args: Record<string, any>): Promise<unknown> {
    switch (cmd) {
      case 'settings_get':
        return this.settings;
      case 'settings_update':
        this.settings = args.settings;
        this.credentialProblem = null;
        return null;
      case 'app_status':
        return {
          version: '0.1.0',
          dataDir: '/home/you/.local/share/com.pavonix.app',
          credentialStore: 'file /home/you/.local/share/com.pavonix.app/credentials.json',
          credentialProblem: this.credentialProblem,
        };
      case 'skill_list':
        return [...this.skills].sort((a, b) => b.updatedAt.localeCompare(a.updatedAt));
      case 'skill_update': {
        const skill = this.skills.find((s) => s.id === args.id);
        if (!skill) throw 'no rows returned by a query that expected to return at least one row';
        if (this.skills.some((s) => s.id !== skill.id && s.name === args.updates.name)) {
          throw 'error returned from database: (code: 2067) UNIQUE constraint failed: skills.name';
        }
        Object.assign(skill, args.updates, { version: skill.version + 1, updatedAt: this.stamp() });
        return skill;
      }
      case 'skill_delete':
        this.skills = this.skills.filter((s) => s.id !== args.id);
        return null;
      case 'preferences_get':
        return this.preferences;
      case 'preferences_update':
        this.preferences = readPreferences({ ...this.preferences, ...args.preferences });
        return this.preferences;
      case 'chat_send': {
        const conversationId = args.conversationId ?? `conversation-${++this.count}`;
        const mode = args.mode === 'teach' ? 'teach' : 'chat';
        const message = this.prepareTurn(conversationId, args, mode);
        const turn = this.startTurn(conversationId, message, mode);
        this.turnFinished = this.play(args.onEvent, this.script(message, args.mode), turn);
        return { conversationId, taskId: turn.task.id };
      }
      case 'conversation_list':
        return this.listConversations(args.limit, args.before);
      case 'conversation_messages':
        return this.conversations.get(args.conversationId)?.messages ?? [];
      case 'conversation_rename': {
        const conversation = this.conversation(args.conversationId);
        const title = String(args.title ?? '').trim();
        if (title === '') throw 'The title cannot be empty';
        if ([...title].length > 200) throw 'The title can have at most 200 characters';
        conversation.title = title;
        return this.summary(conversation);
      }
      case 'conversation_delete': {
        this.conversation(args.conversationId);
        if (
          this.turns.some((t) => t.task.status === 'running' && t.task.conversationId === args.conversationId)
        ) {
          throw 'A turn of this conversation is running; stop it first';
        }
        this.conversations.delete(args.conversationId);
        return null;
      }
      case 'conversation_search':
        return this.search(String(args.query ?? ''), args.limit ?? 50);
      case 'conversation_export':
        return this.exportConversation(this.conversation(args.conversationId), args.format);
      case 'conversation_import':
        return this.importConversation(String(args.json ?? ''));
      case 'task_list':
        return this.turns.map((turn) => ({
          ...turn.task,
          pendingApprovals: turn.task.status === 'running' ? turn.task.pendingApprovals : [],
        }));
      case 'task_cancel': {
        const turn = this.turns.find((t) => t.task.id === args.taskId);
        if (!turn) throw `Task '${args.taskId}' not found`;
        turn.stopped = true;
        turn.wake.splice(0).forEach((wake) => wake());
        return null;
      }
      case 'tool_approve': {
        const turn = this.turns.find((t) => t.answers.has(args.approvalId));
        if (!turn) throw `No pending tool approval with id \`${args.approvalId}\``;
        turn.answers.get(args.approvalId)!(args.decision);
        return null;
      }
      case 'tool_permissions_list':
        return this.permissions.filter((p) => p.skillId === args.skillId);
      case 'tool_permission_revoke':
        this.permissions = this.permissions.filter(
          (p) => !(p.skillId === args.skillId && p.toolName === args.toolName),
        );
        return null;
      case 'models_list':
        return {
          models: [
            { id: 'gpt-4o', ownedBy: 'mock' },
            { id: 'gpt-4o-mini', ownedBy: 'mock' },
          ],
        };
      case 'connection_test':
        return { ok: true, latencyMs: 42, models: 2, message: 'Connected: 2 models, test answer in 42 ms' };
      // One profile, the settings' own.
      case 'profile_list':
        return [
          {
            id: 'default',
            name: 'Default',
            apiBase: this.settings.apiBase,
            model: this.settings.model,
            headers: [],
            hasKey: this.settings.apiKey !== '',
            active: true,
          },
        ];
      default:
        throw `Unknown command ${cmd}`;
    }
  }

  /** Adds a conversation as if it had been stored by earlier turns (for the benchmark). */
  addConversation(conversation: MockConversation): void {
    this.conversations.set(conversation.id, conversation);
  }

  private conversation(id: unknown): MockConversation {
    const conversation = this.conversations.get(String(id));
    if (!conversation) throw `No conversation with id \`${String(id)}\``;
    return conversation;
  }

  private summary(c: MockConversation): ConversationSummary {
    return {
      id: c.id,
      title: c.title ?? derivedTitle(c.messages),
      mode: c.mode,
      createdAt: c.createdAt,
      updatedAt: c.updatedAt,
      messageCount: c.messages.length,
    };
  }

  private listConversations(limit: unknown, before: unknown): ConversationSummary[] {
    if (
      limit !== undefined &&
      (!Number.isInteger(limit) || (limit as number) < 1 || (limit as number) > 1000)
    ) {
      throw '`limit` must be a whole number from 1 to 1000';
    }
    const all = [...this.conversations.values()]
      .map((c) => this.summary(c))
      .sort((a, b) =>
        a.updatedAt !== b.updatedAt ? (a.updatedAt > b.updatedAt ? -1 : 1) : a.id > b.id ? -1 : 1,
      );
    let start = 0;
    if (before !== undefined && before !== null) {
      start = all.findIndex((c) => c.id === before) + 1;
      if (start === 0) throw `No conversation with id \`${String(before)}\``;
    }
    return all.slice(start, limit === undefined ? undefined : start + (limit as number));
  }

  /** Regenerating or editing: drops what follows the message answered again; its text. */
  private prepareTurn(conversationId: string, args: Record<string, any>, mode: ChatMode): string {
    const conversation = this.conversations.get(conversationId);
    if (args.regenerate === true || args.editMessageId !== undefined) {
      if (!conversation) throw `No conversation with id \`${conversationId}\``;
      const messages = conversation.messages;
      let index: number;
      if (args.regenerate === true) {
        index = messages.map((m) => m.role).lastIndexOf('user');
        if (index < 0) throw 'This conversation has no message to answer again';
      } else {
        index = messages.findIndex((m) => m.id === args.editMessageId && m.role === 'user');
        if (index < 0) throw `No user message with id \`${args.editMessageId}\` in this conversation`;
        messages[index] = { ...messages[index], content: args.message };
      }
      conversation.messages = messages.slice(0, index + 1);
      return conversation.messages[index].content ?? '';
    }
    if (!conversation) {
      const now = this.stamp();
      this.conversations.set(conversationId, {
        id: conversationId,
        title: null,
        mode,
        createdAt: now,
        updatedAt: now,
        messages: [],
      });
    }
    this.conversations.get(conversationId)!.messages.push(this.stored('user', args.message));
    return args.message;
  }

  private search(query: string, limit: number) {
    if (query.trim() === '') throw 'Type something to search for';
    const words = query
      .toLowerCase()
      .split(/\s+/)
      .filter((w) => /\w/.test(w));
    if (words.length === 0) return [];
    const hits = [];
    for (const c of this.conversations.values()) {
      for (const m of c.messages) {
        const content = m.content ?? '';
        if (!words.every((w) => content.toLowerCase().includes(w))) continue;
        hits.push({
          conversationId: c.id,
          title: c.title ?? derivedTitle(c.messages),
          messageId: m.id,
          role: m.role,
          snippet: markWords(content, words),
        });
      }
    }
    return hits.slice(0, limit);
  }

  private exportConversation(c: MockConversation, format: unknown) {
    const name = (c.title ?? derivedTitle(c.messages) ?? 'Conversation').replace(/[\\/:*?"<>|]+/g, '_');
    if (format === 'json') {
      const { messages, ...conversation } = c;
      return {
        fileName: `${name}.json`,
        mimeType: 'application/json',
        content: JSON.stringify(
          { format: 'pavonix-conversation', version: 1, conversation, messages },
          null,
          2,
        ),
      };
    }
    if (format !== 'markdown') throw '`format` must be `markdown` or `json`';
    const heading: Record<string, string> = {
      user: 'User',
      assistant: 'Assistant',
      tool: 'Tool',
      system: 'System',
    };
    const parts = [`# ${c.title ?? derivedTitle(c.messages) ?? 'Conversation'}`];
    for (const m of c.messages) parts.push(`## ${heading[m.role] ?? m.role}\n\n${m.content ?? ''}`);
    return { fileName: `${name}.md`, mimeType: 'text/markdown', content: `${parts.join('\n\n')}\n` };
  }

  private importConversation(json: string): ConversationSummary {
    let parsed: any;
    try {
      parsed = JSON.parse(json);
    } catch {
      throw 'The file is not a Pavonix conversation export';
    }
    if (parsed?.format !== 'pavonix-conversation' || parsed.version !== 1) {
      throw 'The file is not a Pavonix conversation export';
    }
    let id = String(parsed.conversation.id);
    if (this.conversations.has(id)) id = `conversation-${++this.count}`;
    const conversation: MockConversation = { ...parsed.conversation, id, messages: parsed.messages };
    this.conversations.set(id, conversation);
    return this.summary(conversation);
  }

  private startTurn(conversationId: string, message: string, kind: string): MockTurn {
    const task: TaskInfo = {
      id: `task-${++this.count}`,
      description: message.slice(0, 80),
      kind,
      status: 'running',
      createdAt: this.stamp(),
      conversationId,
      pendingApprovals: [],
    };
    const turn: MockTurn = { task, stopped: false, wake: [], answers: new Map() };
    this.turns.push(turn);
    return turn;
  }

  private stored(role: string, content: string | null, extra: Partial<StoredMessage> = {}): StoredMessage {
    return {
      id: `message-${++this.count}`,
      role,
      content,
      toolCallsJson: null,
      toolCallId: null,
      createdAt: this.stamp(),
      ...extra,
    };
  }

  /** Asks the page about a call, unless asking is off or the tool is allowed; the decision, or undefined when the turn was stopped. */
  private async ask(
    send: (event: Event) => void,
    turn: MockTurn,
    tool: NonNullable<ReplyScript['tool']>,
  ): Promise<string | undefined> {
    const skill = this.skills.find((s) => s.name === tool.skill);
    const inConversation = `${turn.task.conversationId} ${tool.name}`;
    const always = this.permissions.some((p) => p.skillId === skill?.id && p.toolName === tool.name);
    if (!this.preferences.askBeforeTools || always || this.allowedInConversation.has(inConversation))
      return 'once';
    const request: ToolApprovalRequest = {
      approvalId: `approval-${++this.count}`,
      id: tool.id,
      name: tool.name,
      skill: tool.skill,
      toolType: skill?.tools.find((t) => t.name === tool.name)?.toolType ?? 'http',
      arguments: tool.arguments,
      target: `GET https://weather.example/today?city=${encodeURIComponent(String(tool.arguments.city ?? ''))}`,
      local: false,
    };
    turn.task.pendingApprovals = [...turn.task.pendingApprovals, request];
    send({ event: 'toolApprovalRequest', data: { ...request } });
    const decision = await new Promise<string | undefined>((resolve) => {
      turn.answers.set(request.approvalId, resolve);
      turn.wake.push(() => resolve(undefined));
    });
    turn.answers.delete(request.approvalId);
    turn.task.pendingApprovals = turn.task.pendingApprovals.filter(
      (a) => a.approvalId !== request.approvalId,
    );
    if (decision === 'conversation') this.allowedInConversation.add(inConversation);
    if (decision === 'always' && skill) {
      this.permissions.push({ skillId: skill.id, toolName: tool.name, createdAt: this.stamp() });
    }
    return decision;
  }

  private stamp(): string {
    return new Date().toISOString().slice(0, 19).replace('T', ' ');
  }

  private script(message: string, mode: string): ReplyScript {
    if (this.nextReply) {
      const reply = this.nextReply;
      this.nextReply = undefined;
      return reply;
    }
    if (mode === 'teach') {
      const name = 'Demo Skill';
      return {
        tokens: splitIntoTokens(`Noted. I have saved the skill **${name}**.`),
        intervalMs: 30,
        after: [
          { event: 'skillsMatched', data: { skills: [`NEW:${name}`] } },
          { event: 'skillCreated', data: { name } },
        ],
      };
    }
    const before: Event[] = [{ event: 'skillsMatched', data: { skills: ['Weather'] } }];
    const tool = /tool/i.test(message)
      ? {
          id: `call_${++this.count}`,
          name: 'get_weather',
          skill: 'Weather',
          arguments: { city: 'Oslo' },
          result: '{"temp":4,"sky":"cloudy"}',
        }
      : undefined;
    const after: Event[] = /error/i.test(message)
      ? [{ event: 'error', data: { message: 'API error 500: the service failed' } }]
      : [];
    return { tokens: splitIntoTokens(demoAnswer), intervalMs: 30, before, after, tool };
  }

  private async play(channel: string, script: ReplyScript, turn: MockTurn): Promise<void> {
    const send = (event: Event) => deliver(channel, event);
    const quarter = Math.floor((script.tokens.length * 3) / 4);
    let text = '';
    const conversation = this.conversations.get(turn.task.conversationId!)!;
    const stored = conversation.messages;
    const finish = (status: TaskStatus) => {
      if (text !== '') stored.push(this.stored('assistant', text));
      conversation.updatedAt = this.stamp();
      turn.task.status = status;
      if (status === 'cancelled') send({ event: 'cancelled' });
      send({ event: 'done' });
      performance.mark('pavonix-done');
    };
    await nextTask();
    for (const event of script.before ?? []) send(event);
    if (script.tool) {
      const { id, name, arguments: args } = script.tool;
      const json = JSON.stringify(args);
      send({ event: 'toolCallStart', data: { id, name } });
      send({ event: 'toolCallArg', data: { id, chunk: json } });
      send({ event: 'toolCallComplete', data: { id } });
      const call = { id, type: 'function', function: { name, arguments: json } };
      stored.push(this.stored('assistant', null, { toolCallsJson: JSON.stringify([call]) }));
      const decision = await this.ask(send, turn, script.tool);
      const result = turn.stopped
        ? CANCELLED_RESULT
        : decision === 'deny'
          ? DENIED_RESULT
          : script.tool.result;
      send({ event: 'toolResult', data: { id, result } });
      stored.push(this.stored('tool', result, { toolCallId: id }));
      if (turn.stopped) return finish('cancelled');
    }
    const start = performance.now();
    for (let i = 0; i < script.tokens.length; i++) {
      if (script.intervalMs > 0) await sleepUntil(start + i * script.intervalMs);
      else await nextTask();
      if (turn.stopped) return finish('cancelled');
      if (i === 0) performance.mark('pavonix-first-token');
      if (i === quarter) performance.mark('pavonix-last-quarter');
      send({ event: 'token', data: { text: script.tokens[i] } });
      text += script.tokens[i];
    }
    await nextTask();
    for (const event of script.after ?? []) send(event);
    if (script.after?.some((e) => e.event === 'skillCreated')) {
      this.skills.unshift({
        ...sampleSkills()[0],
        id: `skill-${++this.count}`,
        name: 'Demo Skill',
        version: 1,
        updatedAt: this.stamp(),
      });
    }
    finish(script.after?.some((e) => e.event === 'error') ? 'failed' : 'done');
  }
}

/** The first line of the first user message, cut at 60 characters at a word's end. */
export function derivedTitle(messages: StoredMessage[]): string | null {
  const first = messages.find((m) => m.role === 'user');
  if (!first) return null;
  const line = (first.content ?? '').split('\n')[0];
  const chars = [...line];
  if (chars.length <= 60) return line.trimEnd();
  const cut = chars.slice(0, 61).join('');
  const space = cut.lastIndexOf(' ');
  return (space > 0 ? cut.slice(0, space) : chars.slice(0, 60).join('')).trimEnd();
}

const escapeHtml = (text: string) =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

/** The text escaped, with the words marked, as the core's snippets are. */
function markWords(content: string, words: string[]): string {
  const pattern = new RegExp(
    `(${words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')})`,
    'gi',
  );
  return content
    .split(pattern)
    .map((part, i) => (i % 2 === 1 ? `<mark>${escapeHtml(part)}</mark>` : escapeHtml(part)))
    .join('');
}

const channel = new MessageChannel();
const waiting: Array<() => void> = [];
channel.port1.onmessage = () => waiting.shift()?.();

/** Resolves in a new task, without the clamping of nested timers. */
function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    waiting.push(resolve);
    channel.port2.postMessage(null);
  });
}

function sleepUntil(time: number): Promise<void> {
  const wait = time - performance.now();
  return wait > 0 ? new Promise((resolve) => setTimeout(resolve, wait)) : nextTask();
}
