/** The records that the page exchanges with the core. */

/** The MCP server and its tool that a tool of type "mcp" calls (or an approval asks about). */
export interface McpToolRef {
  server: string;
  tool: string;
}

export interface SkillTool {
  name: string;
  description: string;
  toolType: string;
  parameters: unknown;
  defaults?: unknown;
  /** Only for a tool of type "mcp". */
  mcp?: McpToolRef;
}

export interface Skill {
  id: string;
  name: string;
  description: string;
  version: number;
  systemPrompt: string;
  tools: SkillTool[];
  parameters?: unknown;
  tags: string[];
  createdAt: string;
  updatedAt: string;
  /** From a skill file's front matter, when it had them. */
  license?: string | null;
  compatibility?: string | null;
  /** Shown, never approved in advance: the file's `allowed-tools`. */
  allowedTools?: string | string[] | null;
  /** The skill has files of its own (scripts, references, assets). */
  hasFiles?: boolean | null;
  /** "folder" for a skill read from a SKILL.md folder on disk: read-only here. */
  source?: 'folder' | null;
  /** The folder a skill from a folder is read from. */
  path?: string | null;
  /** Why a skill folder's SKILL.md could not be read (its card stays, with this). */
  error?: string | null;
  warnings?: string[] | null;
}

/** `skill_import`'s answer: the skill stored, and what the file got wrong but was let pass. */
export interface SkillImport {
  skill: Skill;
  warnings: string[];
}

/** `skill_export`'s answer without a path: a zip to save. */
export interface SkillArchive {
  fileName: string;
  /** The zip's bytes in base64. */
  archive: string;
}

export interface SkillUpdates {
  name: string;
  description: string;
  systemPrompt: string;
  tags: string[];
}

export interface AppSettings {
  apiBase: string;
  apiKey: string;
  model: string;
}

/** What the core tells about itself (`app_status`). */
export interface AppStatus {
  version: string;
  dataDir: string;
  /** Where the API key is kept. */
  credentialStore: string;
  /** Why the stored API key could not be read; null when it could (or there is none). */
  credentialProblem: string | null;
}

/** One model a service lists (`models_list`). */
export interface ModelInfo {
  id: string;
  ownedBy?: string;
}

/** The answer of `models_list`: the models sorted by id, or none and a note saying why. */
export interface ModelList {
  models: ModelInfo[];
  note?: string;
}

/** The answer of `connection_test`; `message` is the one sentence to show. */
export interface ConnectionReport {
  ok: boolean;
  latencyMs: number | null;
  /** How many models the service lists; null when it offers no list. */
  models: number | null;
  message: string;
}

export const DEFAULT_API_BASE = 'https://api.openai.com/v1';
export const DEFAULT_MODEL = 'gpt-4o';

export type ChatMode = 'chat' | 'teach';

export interface ChatResponse {
  conversationId: string;
  taskId: string;
}

/** One event of a chat turn as it arrives on the turn's channel. */
export interface StreamEvent {
  event: string;
  data?: Record<string, unknown>;
}

/**
 * How far a tool call got: its arguments still streaming, complete (running or run), never
 * run because the turn was stopped, or refused by the user.
 */
export type ToolCallStatus = 'running' | 'complete' | 'cancelled' | 'denied';

/** What the core asks before it runs a tool call (`toolApprovalRequest`, `pendingApprovals`). */
export interface ToolApprovalRequest {
  approvalId: string;
  /** The model's call id. */
  id: string;
  name: string;
  skill: string;
  toolType: string;
  /** The call's arguments with the skill tool's defaults merged in. */
  arguments: unknown;
  /** The command, the path or "METHOD URL" the call acts on. */
  target: string;
  /** An HTTP call to this machine or a private network (loopback, 10.0.0.0/8, ...). */
  local: boolean;
  /** The server and tool an MCP call goes to. */
  mcp?: McpToolRef;
}

export type ApprovalDecision = 'once' | 'conversation' | 'always' | 'deny';

/** A question of the core waiting on a tool card. */
export interface PendingApproval extends ToolApprovalRequest {
  /** True while the user's answer is on its way. */
  sending?: boolean;
  /** Why the last answer was refused. */
  error?: string;
}

export interface ToolCallEntry {
  id: string;
  name: string;
  arguments: string;
  status: ToolCallStatus;
  /** Set while the call waits for the user's permission. */
  approval?: PendingApproval;
}

export interface ToolResultEntry {
  id: string;
  result: string;
}

/** What one request to the model cost, as the service counted it (`usage` events, stored). */
export interface TokenUsage {
  promptTokens: number;
  completionTokens: number;
  totalTokens: number;
}

export interface DisplayMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  isStreaming?: boolean;
  toolCalls?: ToolCallEntry[];
  toolResults?: ToolResultEntry[];
  matchedSkills?: string[];
  /** A remark of the page's own about the message, shown below it. */
  notice?: string;
  /** The user stopped the turn that wrote this answer. */
  stopped?: boolean;
  /** The answer is being written by a turn whose events this page does not get (it was reloaded). */
  followed?: boolean;
  /** The model's reasoning before the answer (every round's, one after the other). */
  reasoning?: string;
  /** True while reasoning streams and the answer has not begun. */
  thinking?: boolean;
  /** How long the reasoning took, in milliseconds (the finished rounds' while it streams). */
  reasoningMs?: number;
  /** When the reasoning under way began (the page's clock). */
  thinkingSince?: number;
  /** The token counts of the requests that wrote this answer, added up. */
  usage?: TokenUsage;
  /**
   * The ids of the stored messages shown here (a user message; an answer's texts, tool calls
   * and results); absent for a message of this page's own turn until the store is read again.
   */
  storedIds?: string[];
}

/** A message as the core stores it (`conversation_messages`). */
export interface StoredMessage {
  id: string;
  role: string;
  content: string | null;
  /** The assistant's tool calls, a JSON list of `{id, type, function: {name, arguments}}`. */
  toolCallsJson: string | null;
  toolCallId: string | null;
  createdAt: string;
  /** An answer's reasoning, how long it took (ms) and its token counts; null when none came. */
  reasoning?: string | null;
  reasoningMs?: number | null;
  usage?: TokenUsage | null;
}

/** One conversation as `conversation_list` and the renaming and importing commands give it. */
export interface ConversationSummary {
  id: string;
  /** Null until the conversation has a user message (and it was never renamed). */
  title: string | null;
  mode: ChatMode;
  /** UTC, "YYYY-MM-DD HH:MM:SS". */
  createdAt: string;
  updatedAt: string;
  messageCount: number;
  /** The profile and model it was last sent with; null before (the active profile's then). */
  profileId?: string | null;
  model?: string | null;
}

/** One hit of `conversation_search`. */
export interface SearchHit {
  conversationId: string;
  title: string | null;
  messageId: string;
  role: string;
  /** HTML-escaped message text around the hit; the matched words inside <mark>. */
  snippet: string;
}

/** What `conversation_export` answers. */
export interface ExportedConversation {
  fileName: string;
  mimeType: string;
  content: string;
}

export type ExportFormat = 'markdown' | 'json';

export type TaskStatus = 'running' | 'done' | 'failed' | 'cancelled';

/** One entry of `task_list`. */
export interface TaskInfo {
  id: string;
  description: string;
  kind: string;
  status: TaskStatus;
  createdAt: string;
  conversationId: string | null;
  pendingApprovals: ToolApprovalRequest[];
}

/** A tool of a skill that the user chose to always allow (`tool_permissions_list`). */
export interface ToolPermission {
  skillId: string;
  toolName: string;
  createdAt: string;
}

export type ShellSandbox = 'off' | 'workspace' | 'isolated';

/** The preferences the page edits (`preferences_get`, `preferences_update`). */
export interface Preferences {
  askBeforeTools: boolean;
  shellSandbox: ShellSandbox;
  workspaceFolder: string;
  /** Variables, by name, that sandboxed commands get beside the few every one gets. */
  sandboxEnv: string[];
  /** Ask streamed answers for their token counts (`stream_options`); off by default. */
  requestUsage: boolean;
}

/** Where an MCP server is: not started yet, starting, answering, failed, or turned off. */
export type McpServerState = 'stopped' | 'starting' | 'ready' | 'failed' | 'disabled';

/** One configured MCP server as `mcp_server_status` tells it. */
export interface McpServerStatus {
  name: string;
  transport: string;
  state: McpServerState;
  protocolVersion: string | null;
  serverName: string | null;
  serverVersion: string | null;
  /** Known once its tools were listed. */
  toolCount: number | null;
  /** Why it failed last, with the last lines it wrote to stderr. */
  lastError: string | null;
}

/** An MCP tool the user chose to always allow (`mcp_tool_permissions_list`). */
export interface McpToolPermission {
  server: string;
  tool: string;
  createdAt: string;
}

// ---- provider profiles ----

/** An extra request header of a profile; a secret one's value is never shown (null). */
export interface ProfileHeader {
  name: string;
  value: string | null;
  secret: boolean;
}

/** One provider profile as `profile_list` gives it: never its key, only whether one is stored. */
export interface Profile {
  id: string;
  name: string;
  apiBase: string;
  model: string;
  headers: ProfileHeader[];
  hasKey: boolean;
  active: boolean;
}

/** What `profile_create` and `profile_update` take; on update a member left out is kept. */
export interface ProfileInput {
  name?: string;
  apiBase?: string;
  model?: string;
  /** '' removes the stored key. */
  apiKey?: string;
  /** The whole list; a header without `value` keeps the stored one. */
  headers?: Array<{ name: string; value?: string }>;
}

/** The profile and model the next message of a conversation is sent with. */
export interface ModelChoice {
  profileId: string;
  model: string;
}
