import { deliver, type Transport } from '../bridge';
import { DEFAULT_SETTINGS } from '../state/settingsState';
import type { AppSettings, Skill } from '../types';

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
  /** Settles when the last started turn has sent "done". */
  turnFinished: Promise<void> = Promise.resolve();
  private count = 0;

  eventsReady(): Promise<void> {
    return Promise.resolve();
  }

  async invoke(cmd: string, rawArgs: Record<string, unknown>): Promise<unknown> {
    // As on the wire: a channel travels as its id.
    const args = JSON.parse(JSON.stringify(rawArgs)) as Record<string, any>;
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
      case 'chat_send': {
        const conversationId = args.conversationId ?? `conversation-${++this.count}`;
        this.turnFinished = this.play(args.onEvent, this.script(args.message, args.mode));
        return { conversationId, taskId: `task-${++this.count}` };
      }
      default:
        throw `Unknown command ${cmd}`;
    }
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
    if (/tool/i.test(message)) {
      before.push(
        { event: 'toolCallStart', data: { id: 'call_1', name: 'get_weather' } },
        { event: 'toolCallArg', data: { id: 'call_1', chunk: '{"city":' } },
        { event: 'toolCallArg', data: { id: 'call_1', chunk: '"Oslo"}' } },
        { event: 'toolCallComplete', data: { id: 'call_1' } },
        { event: 'toolResult', data: { id: 'call_1', result: '{"temp":4,"sky":"cloudy"}' } },
      );
    }
    const after: Event[] = /error/i.test(message)
      ? [{ event: 'error', data: { message: 'API error 500: the service failed' } }]
      : [];
    return { tokens: splitIntoTokens(demoAnswer), intervalMs: 30, before, after };
  }

  private async play(channel: string, script: ReplyScript): Promise<void> {
    const send = (event: Event) => deliver(channel, event);
    const quarter = Math.floor((script.tokens.length * 3) / 4);
    await nextTask();
    for (const event of script.before ?? []) send(event);
    const start = performance.now();
    for (let i = 0; i < script.tokens.length; i++) {
      if (script.intervalMs > 0) await sleepUntil(start + i * script.intervalMs);
      else await nextTask();
      if (i === 0) performance.mark('pavonix-first-token');
      if (i === quarter) performance.mark('pavonix-last-quarter');
      send({ event: 'token', data: { text: script.tokens[i] } });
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
    send({ event: 'done' });
    performance.mark('pavonix-done');
  }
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
