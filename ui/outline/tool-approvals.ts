// A tool write waiting for the writer's word in an outline reply. Only the outline-node write can be
// carried out here, and only under the novel's "wiki/outlines"; any other write is refused with a
// notice. Confirming or rejecting is kept on the message and saved, and the reply stops running.
import type { AgentTool } from '../agent/tool-registry';
import { writeOutlineNodeTool } from '../agent/write-tools';
import type { ToolCallRecord, ToolStatus } from '../chat/agent-records';
import { normalizePath } from '../lib/path-utils';
import { useOutlineChatStore } from './outline-chat-store';
import type { OutlineMessage } from './outline-chat-types';

export const UNSUPPORTED_WRITE = '当前写入工具暂不支持在 AI 大纲中确认。';
export const WRITING_OUTLINE = '正在写入大纲...';
export const WRITE_REJECTED = '已放弃写入。';

export interface ApprovalEnv {
  projectPath: string | null;
  /** An error notice. */
  report: (text: string) => void;
  refresh: (projectPath: string) => Promise<void>;
  /** The tool that carries the write out; tests give a fake. */
  outlineTool?: (outlineFolder: string, root: string) => Pick<AgentTool, 'execute'>;
}

function calls(message: OutlineMessage): ToolCallRecord[] {
  return Array.isArray(message.agentToolCalls) ? (message.agentToolCalls as ToolCallRecord[]) : [];
}

function patchCall(conversationId: string, messageId: string, callId: string, status: ToolStatus, result: string): void {
  const store = useOutlineChatStore.getState();
  const message = store.conversations.find((c) => c.id === conversationId)?.messages.find((m) => m.id === messageId);
  if (!message) return;
  const now = Date.now();
  const next = calls(message).map((c) => (c.id === callId ? { ...c, status, result, finishedAt: status === 'running' ? c.finishedAt : now } : c));
  store.updateMessage(conversationId, messageId, { agentToolCalls: next, isAgentRunning: status === 'running' ? message.isAgentRunning : false });
}

function findCall(conversationId: string, messageId: string, callId: string): ToolCallRecord | undefined {
  const message = useOutlineChatStore.getState().conversations.find((c) => c.id === conversationId)?.messages.find((m) => m.id === messageId);
  return message ? calls(message).find((c) => c.id === callId) : undefined;
}

export async function confirmToolWrite(conversationId: string, messageId: string, callId: string, env: ApprovalEnv): Promise<void> {
  const call = findCall(conversationId, messageId, callId);
  if (!call || call.status !== 'approval_required') return;
  if (call.name !== 'write_outline_node') {
    env.report(UNSUPPORTED_WRITE);
    return;
  }
  if (!env.projectPath) return;
  const root = normalizePath(env.projectPath).replace(/\/+$/, '');
  patchCall(conversationId, messageId, callId, 'running', WRITING_OUTLINE);
  try {
    const tool = (env.outlineTool ?? ((folder, r) => writeOutlineNodeTool(folder, undefined, r)))(`${root}/wiki/outlines`, root);
    const result = await tool.execute({ ...call.params }, undefined, { callId, toolName: call.name });
    const failed = result.startsWith('错误：');
    patchCall(conversationId, messageId, callId, failed ? 'error' : 'done', result);
    await env.refresh(root).catch(() => undefined);
    if (failed) env.report(result);
  } catch (err) {
    const text = `写入大纲失败：${err instanceof Error ? err.message : String(err)}`;
    patchCall(conversationId, messageId, callId, 'error', text);
    env.report(text);
  }
}

export function rejectToolWrite(conversationId: string, messageId: string, callId: string): void {
  const call = findCall(conversationId, messageId, callId);
  if (!call || call.status !== 'approval_required') return;
  patchCall(conversationId, messageId, callId, 'cancelled', WRITE_REJECTED);
}
