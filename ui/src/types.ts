/** The records that the page exchanges with the core. */

export interface SkillTool {
  name: string;
  description: string;
  toolType: string;
  parameters: unknown;
  defaults?: unknown;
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

export interface ToolCallEntry {
  id: string;
  name: string;
  arguments: string;
  status: 'running' | 'complete';
}

export interface ToolResultEntry {
  id: string;
  result: string;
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
}
