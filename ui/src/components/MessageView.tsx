import { Component } from 'preact';
import { useContext, useLayoutEffect } from 'preact/hooks';
import type { DisplayMessage, ToolCallEntry, ToolResultEntry } from '../types';
import { ContentDrawn, MarkdownView } from './MarkdownView';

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

// A turn may call hundreds of tools, and every event redraws its message: a card or panel
// whose entry did not change is not drawn again.

class ToolCallCard extends Component<{ call: ToolCallEntry }> {
  shouldComponentUpdate(next: { call: ToolCallEntry }): boolean {
    return next.call !== this.props.call;
  }

  render() {
    const { call } = this.props;
    return (
      <div class="tool-call" data-testid="tool-call" data-status={call.status}>
        <div class="tool-call-head">
          <span class={`tool-dot ${call.status === 'running' ? 'running' : 'complete'}`} aria-hidden="true" />
          <span class="tool-name" data-testid="tool-call-name">
            {call.name}
          </span>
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

function MessageViewImpl({ message }: { message: DisplayMessage }) {
  const isUser = message.role === 'user';
  const skills = message.matchedSkills ?? [];
  const calls = message.toolCalls ?? [];
  const results = message.toolResults ?? [];
  const drawn = useContext(ContentDrawn);
  // Everything but the Markdown, which reports its own drawing.
  const plainParts: unknown[] = [
    message.toolCalls,
    message.toolResults,
    message.matchedSkills,
    message.isStreaming,
    message.notice,
  ];
  if (isUser) plainParts.push(message.content);
  useLayoutEffect(drawn, plainParts);
  return (
    <div
      class={`message ${isUser ? 'message-user' : 'message-assistant'}`}
      data-testid={isUser ? 'message-user' : 'message-assistant'}
      data-streaming={message.isStreaming ? 'true' : undefined}
    >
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
        {message.notice !== undefined && (
          <p class="message-notice" role="status" data-testid="message-notice">
            {message.notice}
          </p>
        )}
        {message.isStreaming && <span class="cursor" data-testid="streaming-cursor" aria-hidden="true" />}
      </div>
    </div>
  );
}

/** One message bubble; a message that did not change is not drawn again. */
export class MessageView extends Component<{ message: DisplayMessage }> {
  shouldComponentUpdate(next: { message: DisplayMessage }): boolean {
    return next.message !== this.props.message;
  }

  render() {
    return <MessageViewImpl message={this.props.message} />;
  }
}
