import { errorText } from '../bridge';
import type {
  ApprovalDecision,
  ChatMode,
  ChatResponse,
  DisplayMessage,
  StoredMessage,
  StreamEvent,
  TaskInfo,
  ToolCallEntry,
} from '../types';
import type { BridgeApi } from './bridgeApi';
import {
  displayMessages,
  newestRunningTurn,
  readApproval,
  readTasks,
  settledAnswer,
  statusForResult,
  withApprovals,
} from './storedMessages';
import { Store } from './store';

export interface ChatSnapshot {
  /** The current conversation's messages, oldest first. */
  messages: DisplayMessage[];
  isStreaming: boolean;
  conversationId?: string;
  mode: ChatMode;
  /** The running turn's task, once the core has named it. */
  taskId?: string;
  /** The user asked the running turn to stop and it has not ended yet. */
  stopping: boolean;
}

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

export const LOST_UPDATES_NOTE = 'Some updates of this answer were lost on the way; it may be incomplete.';
export const FAILED_TURN_NOTE = 'This answer ended with an error.';

/** How often a turn that the page follows without its events is looked at. */
export const TASK_POLL_MS = 1000;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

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
    private readonly wait: (ms: number) => Promise<void> = sleep,
  ) {
    super({ messages: [], isStreaming: false, mode: 'chat', stopping: false });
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
      taskId: undefined,
      stopping: false,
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
      // The events may have ended the turn before the answer came.
      const taskId = text(result?.taskId);
      if (taskId !== undefined && this.turn === turn && this.state.isStreaming) {
        this.set({ taskId });
        if (this.state.stopping) void this.cancelTask(taskId);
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
      this.set({ isStreaming: false, stopping: false });
    }
  }

  /**
   * Stops the running turn (`task_cancel`); asked before the core has named the turn's
   * task, the stop goes out as soon as it has.
   */
  stop(): void {
    if (!this.state.isStreaming || this.state.stopping) return;
    this.set({ stopping: true });
    if (this.state.taskId !== undefined) void this.cancelTask(this.state.taskId);
  }

  private async cancelTask(taskId: string): Promise<void> {
    const turn = this.turn;
    try {
      await this.bridge.invoke('task_cancel', { taskId });
    } catch (err) {
      // A turn that ended meanwhile needs no word; one that runs on can be stopped again.
      if (this.turn !== turn || !this.state.isStreaming) return;
      this.set({ stopping: false });
      this.updateLast((m) => ({ ...m, notice: `Could not stop: ${errorText(err)}` }));
    }
  }

  /** Answers the question on a tool card; a refusal of the core is shown on the card. */
  async answerApproval(approvalId: string, decision: ApprovalDecision): Promise<void> {
    const changeApproval = (change: (call: ToolCallEntry) => ToolCallEntry) =>
      this.updateLast((m) => {
        const calls = m.toolCalls ?? [];
        if (!calls.some((call) => call.approval?.approvalId === approvalId)) return m;
        return {
          ...m,
          toolCalls: calls.map((call) => (call.approval?.approvalId === approvalId ? change(call) : call)),
        };
      });
    changeApproval((call) => ({ ...call, approval: { ...call.approval!, sending: true, error: undefined } }));
    try {
      await this.bridge.invoke('tool_approve', { approvalId, decision });
      // The card becomes the ordinary one; the result follows as usual.
      changeApproval((call) => ({ ...call, approval: undefined }));
    } catch (err) {
      changeApproval((call) => ({
        ...call,
        approval: { ...call.approval!, sending: false, error: errorText(err) },
      }));
    }
  }

  /**
   * Shows a turn that was started before the page was (re)loaded and still runs: its
   * conversation as stored, with the turn marked as running and its questions waiting. Its
   * events went to the page before, so the turn is followed through `task_list` until it
   * ends, and its conversation is read again then. Something the user began meanwhile wins.
   */
  async resume(): Promise<void> {
    const tasks = await this.listTasks();
    const task = tasks && newestRunningTurn(tasks);
    if (!task || this.state.isStreaming || this.state.messages.length > 0) return;
    const turn = ++this.turn;
    this.conversationEpoch++;
    const conversationId = task.conversationId!;
    this.set({
      messages: [],
      conversationId,
      mode: task.kind === 'teach' ? 'teach' : 'chat',
      isStreaming: true,
      taskId: task.id,
      stopping: false,
    });
    await this.showStored(conversationId, turn, task);
    void this.follow(task, turn);
  }

  private async listTasks(): Promise<TaskInfo[] | undefined> {
    try {
      return readTasks(await this.bridge.invoke('task_list'));
    } catch {
      return undefined;
    }
  }

  private async follow(task: TaskInfo, turn: number): Promise<void> {
    const conversationId = task.conversationId!;
    const questions = (t: TaskInfo) => t.pendingApprovals.map((a) => a.approvalId).join(' ');
    let asked = questions(task);
    for (;;) {
      await this.wait(TASK_POLL_MS);
      if (this.turn !== turn) return;
      const tasks = await this.listTasks();
      if (this.turn !== turn) return;
      if (tasks === undefined) continue; // a failed look is tried again
      const now = tasks.find((t) => t.id === task.id);
      if (now?.status === 'running') {
        // An answered question means new results to read; a new one needs its card.
        if (questions(now) !== asked) {
          asked = questions(now);
          await this.showStored(conversationId, turn, now);
        }
        continue;
      }
      await this.showStored(conversationId, turn);
      if (this.turn !== turn) return;
      if (this.state.conversationId === conversationId) {
        if (now?.status === 'cancelled') this.markStopped();
        if (now?.status === 'failed') this.changeAnswer((m) => ({ ...m, notice: FAILED_TURN_NOTE }));
      }
      this.set({ isStreaming: false, taskId: undefined, stopping: false });
      return;
    }
  }

  /**
   * Shows the stored conversation, if it is still the one shown; with `running` its last
   * answer is still being written and carries the turn's questions.
   */
  private async showStored(conversationId: string, turn: number, running?: TaskInfo): Promise<void> {
    let stored: StoredMessage[];
    try {
      const answer = await this.bridge.invoke<StoredMessage[]>('conversation_messages', { conversationId });
      stored = Array.isArray(answer) ? answer : [];
    } catch (err) {
      if (this.turn === turn && this.state.conversationId === conversationId) {
        this.updateLast((m) => ({ ...m, notice: `Could not load this conversation: ${errorText(err)}` }));
      }
      return;
    }
    if (this.turn !== turn || this.state.conversationId !== conversationId) return;
    const messages = displayMessages(stored);
    const last = messages[messages.length - 1];
    if (running) {
      const answer: DisplayMessage =
        last?.role === 'assistant'
          ? last
          : { id: `running-${running.id}`, role: 'assistant', content: '', toolCalls: [], toolResults: [] };
      const shown = withApprovals({ ...answer, isStreaming: true, followed: true }, running.pendingApprovals);
      this.set({
        messages: last?.role === 'assistant' ? [...messages.slice(0, -1), shown] : [...messages, shown],
      });
    } else {
      this.set({ messages });
    }
  }

  /** Marks the last answer as stopped by the user. */
  private markStopped(): void {
    this.changeAnswer((m) => ({ ...m, stopped: true }));
  }

  /** Changes the last answer; a turn that ended before it wrote anything gets an empty one. */
  private changeAnswer(change: (message: DisplayMessage) => DisplayMessage): void {
    const last = this.state.messages[this.state.messages.length - 1];
    if (last?.role === 'user') {
      const empty: DisplayMessage = { id: `answer-to-${last.id}`, role: 'assistant', content: '' };
      this.set({ messages: [...this.state.messages, change(empty)] });
    } else {
      this.updateLast(change);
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
        this.updateToolCall(id, (call) => ({
          ...call,
          status: statusForResult(result),
          approval: undefined,
        }));
        break;
      }
      case 'toolApprovalRequest': {
        const approval = readApproval(data);
        if (approval) this.updateLast((m) => withApprovals(m, [approval]));
        break;
      }
      case 'cancelled':
        this.markStopped();
        break;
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
        this.updateLast((m) => settledAnswer({ ...m, isStreaming: false }));
        this.set({ isStreaming: false, taskId: undefined, stopping: false });
        break;
      case 'error': {
        const message = text(data.message) ?? '';
        this.updateLast((m) => ({
          ...m,
          content: `${m.content}\n\n**Error:** ${message}`,
          isStreaming: false,
        }));
        this.set({ isStreaming: false, taskId: undefined, stopping: false });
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
    this.updateLast((m) =>
      m.isStreaming ? settledAnswer({ ...m, isStreaming: false, notice: LOST_UPDATES_NOTE }) : m,
    );
    this.set({ isStreaming: false, taskId: undefined, stopping: false });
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
