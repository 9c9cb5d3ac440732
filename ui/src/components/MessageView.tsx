import { Component, createContext } from 'preact';
import { useContext, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import type {
  ApprovalDecision,
  DisplayMessage,
  PendingApproval,
  ToolCallEntry,
  ToolCallStatus,
  ToolResultEntry,
} from '../types';
import { thinkingTitle, usageLine } from '../state/answerDetails';
import { CopyIcon, EditIcon, RegenerateIcon } from './icons';
import { ContentDrawn, MarkdownView } from './MarkdownView';

/** What the buttons under a message do; one object for the whole chat. */
export interface MessageActionsApi {
  copy(message: DisplayMessage): void;
  startEdit(messageId: string): void;
  cancelEdit(): void;
  /** Settles when the new answer has been asked for; a failure keeps the edit open with why. */
  submitEdit(messageId: string, text: string): Promise<void>;
  regenerate(): void;
}

export const MessageActions = createContext<MessageActionsApi | null>(null);

/** Where the buttons of a tool card's question send the user's answer. */
export const ApprovalAnswer = createContext<{
  answerApproval(approvalId: string, decision: ApprovalDecision): Promise<void>;
} | null>(null);

const RESULT_LIMIT = 500;

function prettyJson(text: string): string | undefined {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return undefined;
  }
}

/** Tool arguments: re-indented when they are JSON, else as they stand (still streaming). */
export function formatToolArguments(text: string): string {
  return prettyJson(text) ?? text;
}

/** A tool result: indented JSON whole, other text cut after 500 UTF-16 units. */
export function formatToolResult(text: string): string {
  const json = prettyJson(text);
  if (json !== undefined) return json;
  return text.length > RESULT_LIMIT ? `${text.slice(0, RESULT_LIMIT)}...` : text;
}

/** A chip label: "NEW:Name" marks a skill that the turn has just created. */
export function skillChipLabel(name: string): string {
  return name.startsWith('NEW:') ? `+ ${name.slice(4)}` : name;
}

/** The arguments a question shows: indented JSON. */
export function approvalArguments(value: unknown): string {
  return JSON.stringify(value, null, 2) ?? String(value);
}

const STATUS_LABELS: Partial<Record<ToolCallStatus, string>> = {
  cancelled: 'Cancelled',
  denied: 'Denied',
};

const DECISIONS: Array<[ApprovalDecision, string]> = [
  ['once', 'Allow once'],
  ['conversation', 'Allow in this conversation'],
  ['always', 'Always allow this tool'],
  ['deny', 'Deny'],
];

/** A tool call waiting for the user's permission: what it would do, and the four answers. */
function ApprovalCard({ call, approval }: { call: ToolCallEntry; approval: PendingApproval }) {
  const answers = useContext(ApprovalAnswer);
  const titleId = `approval-${approval.approvalId}`;
  // Only a skill's tool or an MCP tool can be allowed for good; an operation called by its own
  // name cannot.
  const lasting = approval.skill !== '' || approval.mcp !== undefined;
  return (
    <div
      class="tool-call approval-card"
      role="group"
      aria-labelledby={titleId}
      data-testid="tool-approval"
      data-approval-id={approval.approvalId}
    >
      <div class="tool-call-head">
        <span class="tool-dot waiting" aria-hidden="true" />
        <span id={titleId} class="approval-title">
          Run{' '}
          <span class="tool-name" data-testid="tool-approval-name">
            {call.name}
          </span>
          ?
        </span>
      </div>
      <p class="approval-source">
        {approval.skill !== '' && (
          <>
            Skill <span data-testid="tool-approval-skill">{approval.skill}</span>
          </>
        )}
        {approval.mcp !== undefined && (
          <span class="approval-mcp">
            MCP server <span data-testid="tool-approval-mcp-server">{approval.mcp.server}</span>, tool{' '}
            <span data-testid="tool-approval-mcp-tool">{approval.mcp.tool}</span>
          </span>
        )}
        {approval.toolType !== '' && <span class="approval-type">({approval.toolType})</span>}
      </p>
      <pre class="approval-target" data-testid="tool-approval-target">
        {approval.target}
      </pre>
      {approval.local && (
        <p class="approval-local" data-testid="tool-approval-local">
          local network: this computer or a private network
        </p>
      )}
      <details class="approval-arguments">
        <summary data-testid="tool-approval-arguments-toggle">Arguments</summary>
        <pre data-testid="tool-approval-arguments">{approvalArguments(approval.arguments)}</pre>
      </details>
      <div class="approval-buttons">
        {DECISIONS.filter(([decision]) => decision !== 'always' || lasting).map(([decision, label]) => (
          <button
            key={decision}
            type="button"
            class={decision === 'deny' ? 'secondary-button danger' : 'secondary-button'}
            data-testid={`tool-approval-${decision}`}
            disabled={approval.sending === true || answers === null}
            onClick={() => void answers?.answerApproval(approval.approvalId, decision)}
          >
            {label}
          </button>
        ))}
      </div>
      {approval.error !== undefined && (
        <p class="save-error" role="alert" data-testid="tool-approval-error">
          Could not answer: {approval.error}
        </p>
      )}
    </div>
  );
}

// A turn may call hundreds of tools, and every event redraws its message: a card or panel
// whose entry did not change is not drawn again.

class ToolCallCard extends Component<{ call: ToolCallEntry }> {
  shouldComponentUpdate(next: { call: ToolCallEntry }): boolean {
    return next.call !== this.props.call;
  }

  render() {
    const { call } = this.props;
    if (call.approval) return <ApprovalCard call={call} approval={call.approval} />;
    const label = STATUS_LABELS[call.status];
    return (
      <div class="tool-call" data-testid="tool-call" data-status={call.status}>
        <div class="tool-call-head">
          <span class={`tool-dot ${call.status}`} aria-hidden="true" />
          <span class="tool-name" data-testid="tool-call-name">
            {call.name}
          </span>
          {label !== undefined && (
            <span class={`tool-status ${call.status}`} data-testid="tool-call-status">
              {label}
            </span>
          )}
        </div>
        {call.arguments !== '' && (
          <pre class="tool-args" data-testid="tool-call-arguments">
            {formatToolArguments(call.arguments)}
          </pre>
        )}
      </div>
    );
  }
}

class ToolResultPanel extends Component<{ result: ToolResultEntry }> {
  shouldComponentUpdate(next: { result: ToolResultEntry }): boolean {
    return next.result !== this.props.result;
  }

  render() {
    const { result } = this.props;
    return (
      <details class="tool-result" data-testid="tool-result">
        <summary data-testid="tool-result-toggle">Tool Result</summary>
        <pre data-testid="tool-result-text">{formatToolResult(result.result)}</pre>
      </details>
    );
  }
}

/**
 * The model's reasoning above its answer: open while it streams, closed once the answer
 * begins; the user may open or close it at any time.
 */
function ThinkingBlock({ message }: { message: DisplayMessage }) {
  const thinking = message.thinking === true;
  const [open, setOpen] = useState(thinking);
  useLayoutEffect(() => setOpen(thinking), [thinking]);
  return (
    <details
      class="thinking"
      data-testid="thinking"
      data-thinking={thinking ? 'true' : undefined}
      open={open}
      onToggle={(event) => setOpen((event.currentTarget as HTMLDetailsElement).open)}
    >
      <summary class="thinking-title" data-testid="thinking-toggle">
        {thinkingTitle(message)}
      </summary>
      <div class="thinking-text" data-testid="thinking-text">
        {message.reasoning?.trim()}
      </div>
    </details>
  );
}

/** A user message edited in place: Enter sends it, Esc leaves it as it was. */
function EditBox({ message, actions }: { message: DisplayMessage; actions: MessageActionsApi }) {
  const [text, setText] = useState(message.content);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);

  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);

  const submit = async () => {
    const edited = text.trim();
    if (edited === '' || sending) return;
    setSending(true);
    try {
      await actions.submitEdit(message.id, edited);
    } catch (err) {
      setError(errorText(err));
      setSending(false);
    }
  };

  return (
    <div class="edit-box">
      <textarea
        ref={field}
        class="edit-input"
        rows={Math.min(10, Math.max(2, text.split('\n').length))}
        value={text}
        aria-label="Edit your message"
        data-testid="message-edit-input"
        disabled={sending}
        onInput={(event) => setText((event.currentTarget as HTMLTextAreaElement).value)}
        onKeyDown={(event) => {
          if (event.isComposing) return;
          if (event.key === 'Enter' && !event.shiftKey) {
            event.preventDefault();
            void submit();
          } else if (event.key === 'Escape') {
            event.preventDefault();
            event.stopPropagation();
            actions.cancelEdit();
          }
        }}
      />
      {error !== null && (
        <p class="save-error" role="alert" data-testid="message-edit-error">
          {error}
        </p>
      )}
      <div class="edit-buttons">
        <button
          type="button"
          class="secondary-button"
          data-testid="message-edit-cancel"
          onClick={() => actions.cancelEdit()}
        >
          Cancel
        </button>
        <button
          type="button"
          class="primary-button small"
          data-testid="message-edit-send"
          disabled={sending || text.trim() === ''}
          onClick={() => void submit()}
        >
          Send
        </button>
      </div>
    </div>
  );
}

/** Copy on every message, Edit on the user's, Regenerate on the last answer. */
function ActionBar({
  message,
  last,
  actions,
}: {
  message: DisplayMessage;
  last: boolean;
  actions: MessageActionsApi;
}) {
  const isUser = message.role === 'user';
  return (
    <div class="message-actions">
      <button
        type="button"
        class="icon-button message-action"
        aria-label="Copy message"
        title="Copy"
        data-testid="message-copy"
        onClick={() => actions.copy(message)}
      >
        <CopyIcon />
      </button>
      {isUser && (
        <button
          type="button"
          class="icon-button message-action edit-action"
          aria-label="Edit message"
          title="Edit"
          data-testid="message-edit"
          onClick={() => actions.startEdit(message.id)}
        >
          <EditIcon />
        </button>
      )}
      {!isUser && last && (
        <button
          type="button"
          class="icon-button message-action regenerate-action"
          aria-label="Regenerate answer"
          title="Regenerate"
          data-testid="message-regenerate"
          onClick={() => actions.regenerate()}
        >
          <RegenerateIcon />
        </button>
      )}
    </div>
  );
}

interface MessageProps {
  message: DisplayMessage;
  /** The last answer of the conversation: it can be asked for again. */
  last?: boolean;
  /** The user edits this message in place. */
  editing?: boolean;
  /** Marked for a moment (a search hit brought into view). */
  highlighted?: boolean;
}

function MessageViewImpl({ message, last = false, editing = false, highlighted = false }: MessageProps) {
  const isUser = message.role === 'user';
  const skills = message.matchedSkills ?? [];
  const calls = message.toolCalls ?? [];
  const results = message.toolResults ?? [];
  const drawn = useContext(ContentDrawn);
  const actions = useContext(MessageActions);
  // Everything but the Markdown, which reports its own drawing.
  const plainParts: unknown[] = [
    message.toolCalls,
    message.toolResults,
    message.matchedSkills,
    message.isStreaming,
    message.notice,
    message.stopped,
    message.followed,
    message.reasoning,
    message.thinking,
    message.usage,
    editing,
  ];
  if (isUser) plainParts.push(message.content);
  useLayoutEffect(drawn, plainParts);
  return (
    <div
      class={`message ${isUser ? 'message-user' : 'message-assistant'}${highlighted ? ' highlighted' : ''}`}
      data-testid={isUser ? 'message-user' : 'message-assistant'}
      data-message-id={message.id}
      data-streaming={message.isStreaming ? 'true' : undefined}
      data-highlighted={highlighted ? 'true' : undefined}
    >
      <div class="message-body">
        {editing && isUser && actions ? (
          <EditBox message={message} actions={actions} />
        ) : (
          <div class="bubble">
            {skills.length > 0 && (
              <div class="skill-chips">
                {skills.map((name, i) => (
                  <span key={`${i}-${name}`} class="skill-chip" data-testid="skill-chip">
                    {skillChipLabel(name)}
                  </span>
                ))}
              </div>
            )}
            {!isUser && (message.reasoning ?? '') !== '' && <ThinkingBlock message={message} />}
            {calls.length > 0 && (
              <div class="tool-calls">
                {calls.map((call, i) => (
                  <ToolCallCard key={`${i}-${call.id}`} call={call} />
                ))}
              </div>
            )}
            {results.length > 0 && (
              <div class="tool-results">
                {results.map((result, i) => (
                  <ToolResultPanel key={`${i}-${result.id}`} result={result} />
                ))}
              </div>
            )}
            {message.content !== '' &&
              (isUser ? (
                <div class="user-text" data-testid="message-text">
                  {message.content}
                </div>
              ) : (
                <MarkdownView content={message.content} docId={message.id} />
              ))}
            {message.followed && message.isStreaming && (
              <p class="message-stopped" data-testid="message-running">
                Still running. The answer appears here when it is done.
              </p>
            )}
            {message.stopped && (
              <p class="message-stopped" data-testid="message-stopped">
                Stopped
              </p>
            )}
            {message.notice !== undefined && (
              <p class="message-notice" role="status" data-testid="message-notice">
                {message.notice}
              </p>
            )}
            {message.isStreaming && <span class="cursor" data-testid="streaming-cursor" aria-hidden="true" />}
            {!isUser && message.usage && (
              <p class="usage-line" data-testid="message-usage">
                {usageLine(message.usage)}
              </p>
            )}
          </div>
        )}
        {!message.isStreaming && !editing && actions && (
          <ActionBar message={message} last={last} actions={actions} />
        )}
      </div>
    </div>
  );
}

/** One message bubble; a message that did not change is not drawn again. */
export class MessageView extends Component<MessageProps> {
  shouldComponentUpdate(next: MessageProps): boolean {
    const now = this.props;
    return (
      next.message !== now.message ||
      next.last !== now.last ||
      next.editing !== now.editing ||
      next.highlighted !== now.highlighted
    );
  }

  render() {
    return <MessageViewImpl {...this.props} />;
  }
}
