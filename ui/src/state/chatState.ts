import { errorText } from '../bridge';
import { nextTask } from '../tasks';
import type {
  ApprovalDecision,
  ChatMode,
  ChatResponse,
  DisplayMessage,
  ModelChoice,
  StoredMessage,
  StreamEvent,
  TaskInfo,
  ToolCallEntry,
} from '../types';
import { addUsage, readUsage, thinkingEnded, withReasoning } from './answerDetails';
import type { BridgeApi } from './bridgeApi';
import {
  displayMessages,
  indexOfStored,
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
  /** True while the conversation being opened is read from the store. */
  opening: boolean;
  /**
   * A shown message (by its id) to bring into view and mark for a moment; `serial` tells one
   * request from the next.
   */
  focus?: { messageId: string; serial: number };
  /**
   * The MCP servers attached to the conversation (the input bar's Tools menu), whose tools its
   * turns offer; for a conversation not stored yet, sent with its first message.
   */
  mcpServers: string[];
  /**
   * The profile and model picked for the next message; absent, the core takes the ones the
   * conversation was last sent with (a new one: the active profile's).
   */
  choice?: ModelChoice;
}

/** The messages of the running turn's conversation while another one is shown. */
interface SetAside {
  conversationId?: string;
  messages: DisplayMessage[];
}

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

export const LOST_UPDATES_NOTE = 'Some updates of this answer were lost on the way; it may be incomplete.';
export const FAILED_TURN_NOTE = 'This answer ended with an error.';

/** How often a turn that the page follows without its events is looked at. */
export const TASK_POLL_MS = 1000;

function lastIndexOf<T>(items: T[], test: (item: T) => boolean): number {
  for (let i = items.length - 1; i >= 0; i--) if (test(items[i])) return i;
  return -1;
}

/** A list of names out of an answer; `otherwise` when it is not one. */
function readNames(value: unknown, otherwise: string[]): string[] {
  return Array.isArray(value) && value.every((n) => typeof n === 'string') ? (value as string[]) : otherwise;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The chat of the page: its messages, the running turn and the events that feed it. */
export class ChatState extends Store<ChatSnapshot> {
  /** Told whenever a turn has ended (the conversation list then moves it to the top). */
  onTurnEnded: () => void = () => {};

  // Raised for every message sent and never reset: events of an abandoned turn see a
  // newer number and are dropped.
  private turn = 0;
  // Raised by every conversation shown (a new one, one opened), so that a late answer cannot
  // name the wrong one.
  private conversationEpoch = 0;
  // The conversation epoch the running turn writes into; while another conversation is shown
  // its messages are kept aside, and come back when its conversation is opened again.
  private turnEpoch = 0;
  private aside: SetAside | undefined;
  private focusSerial = 0;

  constructor(
    private readonly bridge: BridgeApi,
    private readonly onSkillCreated: () => void,
    private readonly now: () => number = Date.now,
    private readonly wait: (ms: number) => Promise<void> = sleep,
  ) {
    super({
      messages: [],
      isStreaming: false,
      mode: 'chat',
      stopping: false,
      opening: false,
      mcpServers: [],
    });
  }

  get turnCounter(): number {
    return this.turn;
  }

  /** Empties the chat and starts a new conversation in `mode`; a running turn goes on. */
  startNewConversation(mode: ChatMode): void {
    this.leaveShown();
    this.set({
      messages: [],
      conversationId: undefined,
      mode,
      opening: false,
      focus: undefined,
      mcpServers: [],
      choice: undefined,
    });
  }

  /** Picks the profile and model for the next messages of the conversation shown. */
  choose(choice: ModelChoice | undefined): void {
    this.set({ choice });
  }

  /**
   * Attaches exactly these MCP servers to the conversation shown: stored at once for a stored
   * conversation (a refusal goes to the caller and changes nothing), else sent with the first
   * message.
   */
  async setMcpServers(servers: string[]): Promise<void> {
    const { conversationId } = this.state;
    if (conversationId === undefined) {
      this.set({ mcpServers: servers });
      return;
    }
    const epoch = this.conversationEpoch;
    const stored = await this.bridge.invoke<unknown>('conversation_mcp_servers_set', {
      conversationId,
      servers,
    });
    if (epoch === this.conversationEpoch) this.set({ mcpServers: readNames(stored, servers) });
  }

  /** Reads the servers attached to the conversation being opened; none when they cannot be read. */
  private async loadMcpServers(conversationId: string, epoch: number): Promise<void> {
    let servers: string[] = [];
    try {
      servers = readNames(
        await this.bridge.invoke<unknown>('conversation_mcp_servers', { conversationId }),
        [],
      );
    } catch {
      // A core without MCP servers, or a conversation that has none.
    }
    if (epoch === this.conversationEpoch) this.set({ mcpServers: servers });
  }

  /** Continues the current conversation in chat mode. */
  switchToChat(): void {
    this.set({ mode: 'chat' });
  }

  /**
   * Shows a stored conversation, continued in `mode`. With `focusStoredId` (a search hit) the
   * message that holds that stored message is brought into view and marked for a moment. A
   * turn that runs goes on; its conversation, opened again, shows it still running.
   */
  async open(conversationId: string, mode: ChatMode, focusStoredId?: string): Promise<void> {
    if (this.state.conversationId === conversationId && !this.state.opening) {
      this.set({ mode });
      if (focusStoredId === undefined) return;
      const index = indexOfStored(this.state.messages, focusStoredId);
      if (index >= 0) return this.focusOn(index);
      // A hit in the answer being written is in view with it.
      if (this.state.isStreaming && this.turnShown) return;
    }
    this.leaveShown();
    const epoch = this.conversationEpoch;
    // Another conversation shows the choice it was last sent with, and its own servers.
    this.set({ mcpServers: [], choice: undefined });
    void this.loadMcpServers(conversationId, epoch);
    if (this.aside && this.aside.conversationId === conversationId) {
      this.set({ messages: this.aside.messages, conversationId, mode, opening: false, focus: undefined });
      this.aside = undefined;
      this.turnEpoch = epoch;
      return;
    }
    this.set({ messages: [], conversationId, mode, opening: true, focus: undefined });
    let stored: StoredMessage[];
    try {
      const answer = await this.bridge.invoke<StoredMessage[]>('conversation_messages', { conversationId });
      stored = Array.isArray(answer) ? answer : [];
    } catch (err) {
      if (epoch !== this.conversationEpoch) return;
      const notice = `Could not open this conversation: ${errorText(err)}`;
      this.set({
        opening: false,
        messages: [{ id: `unopened-${epoch}`, role: 'assistant', content: '', notice }],
      });
      return;
    }
    // Reading a long conversation's answer takes a while: drawing it waits for a task of its
    // own, so that neither makes one long task.
    await nextTask();
    if (epoch !== this.conversationEpoch) return;
    const messages = displayMessages(stored);
    const index = focusStoredId === undefined ? -1 : indexOfStored(messages, focusStoredId);
    this.set({
      messages,
      opening: false,
      focus: index >= 0 ? { messageId: messages[index].id, serial: ++this.focusSerial } : undefined,
    });
  }

  private focusOn(index: number): void {
    this.set({ focus: { messageId: this.state.messages[index].id, serial: ++this.focusSerial } });
  }

  /** Whether the running turn's conversation is the one shown. */
  private get turnShown(): boolean {
    return this.turnEpoch === this.conversationEpoch;
  }

  /** Another conversation is about to be shown: a running turn's messages are kept aside. */
  private leaveShown(): void {
    if (this.state.isStreaming && this.turnShown) {
      this.aside = { conversationId: this.state.conversationId, messages: this.state.messages };
    }
    this.conversationEpoch++;
  }

  /** The text of the last answer that has any. */
  get lastAnswerText(): string | undefined {
    for (let i = this.state.messages.length - 1; i >= 0; i--) {
      const message = this.state.messages[i];
      if (message.role === 'assistant' && message.content !== '') return message.content;
    }
    return undefined;
  }

  /** Sends the (trimmed, non-empty) text as the next user message. */
  async send(message: string): Promise<void> {
    const time = this.now();
    const user: DisplayMessage = { id: `user-${time}`, role: 'user', content: message };
    await this.startTurn([...this.state.messages, user], { message }, time);
  }

  /** Asks for the last answer again: the shown answer goes, and the new one streams in its place. */
  async regenerate(): Promise<void> {
    const { messages, conversationId, isStreaming } = this.state;
    if (isStreaming || conversationId === undefined) return;
    const lastUser = lastIndexOf(messages, (m) => m.role === 'user');
    if (lastUser < 0) return;
    await this.startTurn(messages.slice(0, lastUser + 1), { regenerate: true });
  }

  /**
   * Replaces the text of a user message (by its shown id) and asks for a new answer to it:
   * everything after it goes. Fails, with words for the user, before anything changed.
   */
  async editMessage(messageId: string, text: string): Promise<void> {
    const { conversationId, isStreaming } = this.state;
    if (isStreaming) throw 'An answer is still being written; stop it first';
    if (conversationId === undefined) throw 'This message is not stored yet';
    const epoch = this.conversationEpoch;
    const storedId = await this.storedUserId(messageId);
    if (epoch !== this.conversationEpoch || this.state.isStreaming)
      throw 'The conversation changed meanwhile';
    const messages = this.state.messages;
    const index = messages.findIndex((m) => m.id === messageId);
    if (index < 0) throw 'This message is no longer shown';
    const edited: DisplayMessage = { ...messages[index], content: text };
    await this.startTurn([...messages.slice(0, index), edited], { message: text, editMessageId: storedId });
  }

  /**
   * The stored id of a shown user message. A message sent from this page learns it from the
   * store: the one at the same place among the user messages, with the same text.
   */
  private async storedUserId(messageId: string): Promise<string> {
    const shown = this.state.messages.find((m) => m.id === messageId && m.role === 'user');
    if (!shown) throw 'This message is no longer shown';
    if (shown.storedIds?.[0] !== undefined) return shown.storedIds[0];
    const place = this.state.messages.filter((m) => m.role === 'user').indexOf(shown);
    let stored: StoredMessage[];
    try {
      const answer = await this.bridge.invoke<StoredMessage[]>('conversation_messages', {
        conversationId: this.state.conversationId,
      });
      stored = Array.isArray(answer) ? answer : [];
    } catch (err) {
      throw `Could not read the conversation: ${errorText(err)}`;
    }
    const users = stored.filter((m) => m.role === 'user');
    const match =
      users[place]?.content === shown.content
        ? users[place]
        : users[lastIndexOf(users, (m) => m.content === shown.content)];
    if (!match) throw 'This message is not stored';
    return match.id;
  }

  /** Shows `before` and a new answer streaming after it, and starts the turn that writes it. */
  private async startTurn(
    before: DisplayMessage[],
    request: Record<string, unknown>,
    time: number = this.now(),
  ): Promise<void> {
    const { conversationId, mode, mcpServers, choice } = this.state;
    const epoch = this.conversationEpoch;
    this.turnEpoch = epoch;
    this.aside = undefined;
    this.set({
      messages: [
        ...before,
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
      focus: undefined,
    });

    const turn = ++this.turn;
    let answered: Promise<ChatResponse | undefined> = Promise.resolve(undefined);
    const channel = this.bridge.channel(
      (event) => {
        if (this.turn === turn) this.applyEvent(event as StreamEvent);
      },
      () => {
        if (this.turn !== turn) return;
        this.eventsLost();
        void this.reloadAfterLoss(turn, answered);
      },
    );

    try {
      const call = this.bridge.invoke<ChatResponse>('chat_send', {
        ...request,
        conversationId: conversationId ?? null,
        mode,
        // A stored conversation keeps its own; a new one takes the choice made before it began.
        ...(conversationId === undefined && mcpServers.length > 0 ? { mcpServers } : {}),
        ...(choice && { profileId: choice.profileId, model: choice.model }),
        onEvent: channel,
      });
      answered = call.catch(() => undefined);
      const result = await call;
      const newId = text(result?.conversationId);
      if (conversationId === undefined && newId !== undefined) {
        if (epoch === this.conversationEpoch) this.set({ conversationId: newId });
        else if (this.turn === turn && this.turnEpoch === epoch) {
          // The conversation was left before the answer came; its messages wait aside.
          const aside = this.aside as SetAside | undefined;
          if (aside) aside.conversationId ??= newId;
        }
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
      this.aside = undefined;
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
    this.turnEpoch = this.conversationEpoch;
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
      this.turnEnded();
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
    // What is shown now is the turn's conversation, whichever way it came to be shown again.
    this.turnEpoch = this.conversationEpoch;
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
    const messages = this.turnMessages;
    const last = messages[messages.length - 1];
    if (last?.role === 'user') {
      const empty: DisplayMessage = { id: `answer-to-${last.id}`, role: 'assistant', content: '' };
      this.setTurnMessages([...messages, change(empty)]);
    } else {
      this.updateLast(change);
    }
  }

  /** The running turn has ended: whatever was kept aside for it goes. */
  private turnEnded(): void {
    this.aside = undefined;
    this.onTurnEnded();
  }

  /** Applies one event of the running turn to the last message. */
  applyEvent(event: StreamEvent): void {
    const data = (event?.data ?? {}) as Record<string, unknown>;
    // Anything the answer shows beside its reasoning means the reasoning under way is over.
    const kind = event?.event;
    if (kind !== 'reasoning' && kind !== 'usage' && !(kind === 'token' && data.text === '')) {
      const last = this.turnMessages[this.turnMessages.length - 1];
      if (last?.thinking) this.updateLast((m) => thinkingEnded(m, this.now()));
    }
    switch (kind) {
      case 'reasoning': {
        const piece = text(data.text);
        if (piece !== undefined && piece !== '') this.updateLast((m) => withReasoning(m, piece, this.now()));
        break;
      }
      case 'usage': {
        const usage = readUsage(data);
        if (usage) this.updateLast((m) => ({ ...m, usage: addUsage(m.usage, usage) }));
        break;
      }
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
      case 'notice': {
        const message = text(data.message);
        if (message === undefined) break;
        this.updateLast((m) => ({ ...m, notice: m.notice ? `${m.notice}\n${message}` : message }));
        break;
      }
      case 'done':
        this.updateLast((m) => settledAnswer({ ...m, isStreaming: false }));
        this.set({ isStreaming: false, taskId: undefined, stopping: false });
        this.turnEnded();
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
   * answer stops here with a note, so that the input is free again. Once the turn has ended
   * its conversation is read again from the store (`reloadAfterLoss`).
   */
  eventsLost(): void {
    this.updateLast((m) =>
      m.isStreaming
        ? settledAnswer({ ...thinkingEnded(m, this.now()), isStreaming: false, notice: LOST_UPDATES_NOTE })
        : m,
    );
    this.set({ isStreaming: false, taskId: undefined, stopping: false });
    this.aside = undefined;
  }

  /**
   * After lost events: waits for the turn's end (as `task_list` tells it), then shows its
   * conversation as stored, the note kept on its last answer. Nothing is read when the user
   * has begun another turn or left the conversation meanwhile.
   */
  private async reloadAfterLoss(turn: number, answered: Promise<ChatResponse | undefined>): Promise<void> {
    const result = await answered;
    const conversationId = text(result?.conversationId);
    const taskId = text(result?.taskId);
    if (conversationId === undefined || taskId === undefined) return;
    for (;;) {
      if (this.turn !== turn) return;
      const tasks = await this.listTasks();
      if (this.turn !== turn) return;
      // A list that cannot be read says nothing of the turn: what is stored so far is shown.
      if (tasks?.find((t) => t.id === taskId)?.status !== 'running') break;
      await this.wait(TASK_POLL_MS);
    }
    if (this.state.conversationId === conversationId && !this.state.isStreaming) {
      await this.showStored(conversationId, turn);
      if (this.turn === turn && this.state.conversationId === conversationId) {
        this.changeAnswer((m) => ({ ...m, notice: LOST_UPDATES_NOTE }));
      }
    }
    this.onTurnEnded();
  }

  /** The messages the running turn writes into: those shown, or those kept aside. */
  private get turnMessages(): DisplayMessage[] {
    return this.turnShown ? this.state.messages : (this.aside?.messages ?? []);
  }

  private setTurnMessages(messages: DisplayMessage[]): void {
    if (this.turnShown) this.set({ messages });
    else if (this.aside) this.aside = { ...this.aside, messages };
  }

  /** Replaces the turn's last message by `change(it)` when it is an assistant message. */
  private updateLast(change: (message: DisplayMessage) => DisplayMessage): void {
    const messages = this.turnMessages;
    const last = messages[messages.length - 1];
    if (!last || last.role !== 'assistant') return;
    this.setTurnMessages([...messages.slice(0, -1), change(last)]);
  }

  private updateToolCall(id: unknown, change: (call: ToolCallEntry) => ToolCallEntry): void {
    const messages = this.turnMessages;
    const last = messages[messages.length - 1];
    const index = last?.toolCalls?.findIndex((call) => call.id === id) ?? -1;
    if (index < 0) return;
    this.updateLast((m) => {
      const toolCalls = [...m.toolCalls!];
      toolCalls[index] = change(toolCalls[index]);
      return { ...m, toolCalls };
    });
  }
}
