// The tool record every agent of the program registers, the registry of one run, and the two
// forms in which tools are handed to a model: function schemas for HTTP providers and dynamic
// tools for the Codex app-server.
import type { LlmRequestTrace, ToolDefinition } from '../llm';

export type ToolCategory = 'read' | 'write' | 'action' | 'virtual';
export type ToolPermission = 'confirm' | 'auto';

export interface ToolParameterSpec {
  type: 'string' | 'number' | 'integer';
  description: string;
  required?: boolean;
  enum?: string[];
}

export type ToolArgs = Record<string, unknown>;

export type ToolEventType = 'call_started' | 'result' | 'error' | 'approval_required' | 'cancelled';

export interface ToolEvent {
  type: ToolEventType;
  callId: string;
  name: string;
  params: ToolArgs;
  result?: string;
  preview?: string;
  timestamp: number;
  parentCallId?: string;
}

/** A step of a long tool's work shown in the activity timeline. */
export interface ActivityEvent {
  callId?: string;
  [key: string]: unknown;
}

export interface ToolCallContext {
  callId: string;
  toolName: string;
  onToolEvent?: (event: ToolEvent) => void;
  onActivityEvent?: (event: ActivityEvent) => void;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
  onFinalContent?: (content: string) => void;
}

export interface AgentTool {
  name: string;
  description: string;
  category: ToolCategory;
  permission?: ToolPermission;
  parameters: Record<string, ToolParameterSpec>;
  generatePreview?: (args: ToolArgs, signal: AbortSignal | undefined, context: ToolCallContext) => Promise<string>;
  execute: (args: ToolArgs, signal: AbortSignal | undefined, context: ToolCallContext) => Promise<string>;
  executeTimeoutMs?: number;
  finalizesRun?: boolean;
  buildRequiredToolFallbackParams?: (input: { taskGoal: string }) => ToolArgs;
}

export class ToolRegistry {
  private readonly tools = new Map<string, AgentTool>();

  register(tool: AgentTool): void {
    // A replacement keeps the place of the tool it replaces, as a map keeps its first key.
    this.tools.set(tool.name, tool);
  }

  get(name: string): AgentTool | undefined {
    return this.tools.get(name);
  }

  has(name: string): boolean {
    return this.tools.has(name);
  }

  list(): AgentTool[] {
    return [...this.tools.values()];
  }

  listByCategory(category: ToolCategory): AgentTool[] {
    return this.list().filter((t) => t.category === category);
  }

  clear(): void {
    this.tools.clear();
  }
}

const FAILED_RESULT = /^\s*错误\s*[：:]/;

/** A tool result that reports a failed call. */
export function isToolErrorResult(text: string): boolean {
  return FAILED_RESULT.test(text);
}

export function toolPermission(tool: AgentTool): ToolPermission {
  return tool.permission ?? (tool.category === 'write' ? 'confirm' : 'auto');
}

function schemaOf(tool: AgentTool) {
  const properties: Record<string, Record<string, unknown>> = {};
  const required: string[] = [];
  for (const [name, spec] of Object.entries(tool.parameters)) {
    const prop: Record<string, unknown> = { type: spec.type, description: spec.description };
    if (spec.enum && spec.enum.length > 0) prop.enum = [...spec.enum];
    properties[name] = prop;
    if (spec.required) required.push(name);
  }
  return { properties, required };
}

export function toolsToFunctionSchemas(tools: AgentTool[]): ToolDefinition[] {
  return tools.map((tool) => {
    const { properties, required } = schemaOf(tool);
    return {
      type: 'function',
      function: { name: tool.name, description: tool.description, parameters: { type: 'object', properties, required } },
    };
  });
}

export interface DynamicTool {
  type: 'function';
  name: string;
  description: string;
  inputSchema: { type: 'object'; properties: Record<string, Record<string, unknown>>; required: string[]; additionalProperties: false };
}

export function toolsToDynamicTools(tools: AgentTool[]): DynamicTool[] {
  return tools.map((tool) => {
    const { properties, required } = schemaOf(tool);
    return {
      type: 'function',
      name: tool.name,
      description: tool.description,
      inputSchema: { type: 'object', properties, required, additionalProperties: false },
    };
  });
}

const NO_TOOL_PREFIXES = ['o1', 'o3-mini', 'deepseek-reasoner', 'claude-code'];

export function modelSupportsTools(model: string | null | undefined, provider: string | null | undefined): boolean {
  if (provider === 'claude-code') return false;
  const name = String(model ?? '').trim().toLowerCase();
  if (!name) return false;
  const tail = name.slice(name.lastIndexOf('/') + 1);
  return !NO_TOOL_PREFIXES.some((p) => name.startsWith(p) || tail.startsWith(p));
}
