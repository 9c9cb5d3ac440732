import { errorText } from '../bridge';
import type { ChatMode, ChatResponse, DisplayMessage, StreamEvent, ToolCallEntry } from '../types';
import type { BridgeApi } from './bridgeApi';
import { Store } from './store';

export interface ChatSnapshot {
  /** The current conversation's messages, oldest first. */
  messages: DisplayMessage[];
  isStreaming: boolean;
  conversationId?: string;
  mode: ChatMode;
}

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

export const LOST_UPDATES_NOTE = 'Some updates of this answer were lost on the way; it may be incomplete.';

/** The chat of the page: its messages, the running turn and the events that feed it. */
export class ChatState extends Store<ChatSnapshot> {
  // Raised for every message sent and never reset: events of an abandoned turn see a
  // newer number and are dropped.
  private turn = 0;
  // Raised by every new conversation, so that a late answer cannot name the new one.
  private conversationEpoch = 0;

  constructor(
    private readonly bridge: BridgeApi,
    private readonly onSkillCreated: () => void,
    private readonly now: () => number = Date.now,
  ) {
    super({ messages: [], isStreaming: false, mode: 'chat' });
  }

  get turnCounter(): number {
    return this.turn;
  }

  /** Empties the chat and starts a new conversation in `mode`; a running turn goes on. */
  startNewConversation(mode: ChatMode): void {
    this.conversationEpoch++;
    this.set({ messages: [], conversationId: undefined, mode });
  }

  /** Continues the current conversation in chat mode. */
  switchToChat(): void {
    this.set({ mode: 'chat' });
  }

  /** Sends the (trimmed, non-empty) text as the next user message. */
  async send(message: string): Promise<void> {
    const time = this.now();
    const { conversationId, mode } = this.state;
    const epoch = this.conversationEpoch;
    this.set({
      messages: [
        ...this.state.messages,
        { id: `user-${time}`, role: 'user', content: message },
        {
          id: `assistant-${time}`,
          role: 'assistant',
          content: '',
          isStreaming: true,
          toolCalls: [],
          toolResults: [],
          matchedSkills: [],
        },
      ],
      isStreaming: true,
    });

    const turn = ++this.turn;
    const channel = this.bridge.channel(
      (event) => {
        if (this.turn === turn) this.applyEvent(event as StreamEvent);
      },
      () => {
        if (this.turn === turn) this.eventsLost();
      },
    );

    try {
      const result = await this.bridge.invoke<ChatResponse>('chat_send', {
        message,
        conversationId: conversationId ?? null,
        mode,
        onEvent: channel,
      });
      const newId = text(result?.conversationId);
      if (conversationId === undefined && newId !== undefined && epoch === this.conversationEpoch) {
        this.set({ conversationId: newId });
      }
    } catch (err) {
      // The answer shows the failure; nothing that might still come for it has a place.
      channel.close();
      this.updateLast((last) => ({
        ...last,
        content: `**Error:** ${errorText(err)}`,
        isStreaming: false,
        notice: undefined,
      }));
      this.set({ isStreaming: false });
    }
  }

  /** Applies one event of the running turn to the last message. */
  applyEvent(event: StreamEvent): void {
    const data = (event?.data ?? {}) as Record<string, unknown>;
    switch (event?.event) {
      case 'token': {
        const piece = text(data.text);
        if (piece !== undefined) this.updateLast((m) => ({ ...m, content: m.content + piece }));
        break;
      }
      case 'toolCallStart': {
        const id = text(data.id);
        const name = text(data.name);
        if (id === undefined || name === undefined) break;
        this.updateLast((m) => ({
          ...m,
          toolCalls: [...(m.toolCalls ?? []), { id, name, arguments: '', status: 'running' }],
        }));
        break;
      }
      case 'toolCallArg': {
        const chunk = text(data.chunk);
        if (chunk === undefined) break;
        this.updateToolCall(data.id, (call) => ({ ...call, arguments: call.arguments + chunk }));
        break;
      }
      case 'toolCallComplete':
        this.updateToolCall(data.id, (call) => ({ ...call, status: 'complete' }));
        break;
      case 'toolResult': {
        const id = text(data.id);
        const result = text(data.result);
        if (id === undefined || result === undefined) break;
        this.updateLast((m) => ({ ...m, toolResults: [...(m.toolResults ?? []), { id, result }] }));
        break;
      }
      case 'skillsMatched': {
        if (!Array.isArray(data.skills)) break;
        const skills = data.skills.filter((s): s is string => typeof s === 'string');
        this.updateLast((m) => ({ ...m, matchedSkills: skills }));
        break;
      }
      case 'skillCreated':
        this.onSkillCreated();
        break;
      case 'done':
        this.updateLast((m) => ({ ...m, isStreaming: false }));
        this.set({ isStreaming: false });
        break;
      case 'error': {
        const message = text(data.message) ?? '';
        this.updateLast((m) => ({
          ...m,
          content: `${m.content}\n\n**Error:** ${message}`,
          isStreaming: false,
        }));
        this.set({ isStreaming: false });
        break;
      }
      default:
        break;
    }
  }

  /**
   * Events of the running turn went missing on the way, its end perhaps among them: the
   * answer stops here with a note, so that the input is free again. (Once conversations
   * can be reopened, this is the one place to reload the conversation instead.)
   */
  eventsLost(): void {
    this.updateLast((m) => (m.isStreaming ? { ...m, isStreaming: false, notice: LOST_UPDATES_NOTE } : m));
    this.set({ isStreaming: false });
  }

  /** Replaces the last message by `change(it)` when it is an assistant message. */
  private updateLast(change: (message: DisplayMessage) => DisplayMessage): void {
    const messages = this.state.messages;
    const last = messages[messages.length - 1];
    if (!last || last.role !== 'assistant') return;
    this.set({ messages: [...messages.slice(0, -1), change(last)] });
  }

  private updateToolCall(id: unknown, change: (call: ToolCallEntry) => ToolCallEntry): void {
    const last = this.state.messages[this.state.messages.length - 1];
    const index = last?.toolCalls?.findIndex((call) => call.id === id) ?? -1;
    if (index < 0) return;
    this.updateLast((m) => {
      const toolCalls = [...m.toolCalls!];
      toolCalls[index] = change(toolCalls[index]);
      return { ...m, toolCalls };
    });
  }
}
