// The "写入资料库" button ("写入章节" in novel mode) of a conversation in ingest mode: it hands the
// conversation to the import area's ingest writer, bound to this conversation so the answer and
// the report land here even if the writer opens another one meanwhile.
import { useState, useSyncExternalStore } from 'react';
import { Button } from '../../lib/ui/button';
import { normalizeComparablePath } from '../../lib/path-utils';
import { refreshProjectState } from '../../project/file-tree-refresh';
import { useWikiStore } from '../../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices, type IngestConversationPort } from '../../project/workspace-services';
import { useChatStore } from './chat-store';
import { schedulingModel } from './turn/chat-turn';

/** The conversation's outlets: every message and every token goes to `conversationId` itself. */
export function conversationPort(conversationId: string): IngestConversationPort {
  const chat = useChatStore.getState();
  let streamed = '';
  const append = (role: 'user' | 'assistant' | 'system', content: string) => {
    const s = useChatStore.getState();
    const message = { id: `ingest-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`, role, content, timestamp: Date.now(), conversationId };
    useChatStore.setState({ messages: [...s.messages, message], conversations: s.conversations.map((c) => (c.id === conversationId ? { ...c, updatedAt: message.timestamp } : c)) });
  };
  return {
    messages: chat.messages.filter((m) => m.conversationId === conversationId).map((m) => ({ role: m.role, content: m.content })),
    ingestSource: chat.ingestSource,
    addMessage: append,
    startStreaming: () => useChatStore.getState().startStreaming(conversationId),
    appendStreamToken: (token) => {
      streamed += token;
      useChatStore.getState().appendStreamToken(token, conversationId);
    },
    finalizeStream: (text) => {
      useChatStore.getState().finalizeStream(text || streamed, undefined, conversationId);
    },
  };
}

export function IngestWriteButton({ conversationId }: { conversationId: string | null }) {
  const mode = useChatStore((s) => s.mode);
  const streaming = useChatStore((s) => (conversationId ? conversationId in s.streamingContents : false));
  const hasAnswer = useChatStore((s) => !!conversationId && s.messages.some((m) => m.conversationId === conversationId && m.role === 'assistant'));
  const novelMode = useWikiStore((s) => s.novelMode);
  const services = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices, workspaceServices);
  const [busy, setBusy] = useState(false);
  const write = services.executeIngestWrites;
  if (mode !== 'ingest' || streaming || !hasAnswer || !conversationId || !write) return null;
  const run = async () => {
    const project = useWikiStore.getState().project;
    if (!project) return;
    setBusy(true);
    const path = normalizeComparablePath(project.path);
    try {
      await write(path, schedulingModel(), conversationPort(conversationId));
      await refreshProjectState(path);
    } catch (err) {
      console.error('写入 wiki 失败:', err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="kv-chat-ingest">
      <Button size="sm" disabled={busy} onClick={() => void run()}>
        {novelMode ? '写入章节' : '写入资料库'}
      </Button>
    </div>
  );
}
