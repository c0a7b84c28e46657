// One message of the conversation: the writer's on the right with its reference chips, the
// assistant's on the left with its stages, tool calls, thinking, answer, file-edit card,
// references and copy button.
import { memo, useMemo, useState } from 'react';
import { pathOnDisk } from '../../project/disk-path';
import { useWikiStore } from '../../project/wiki-store';
import { AgentTimeline, Spinner } from '../../chat/AgentTimeline';
import type { StageRecord, ToolCallRecord } from '../../chat/agent-records';
import { splitReasoning } from '../../chat/agent-records';
import { AnswerWithEdits } from '../../chat/AnswerWithEdits';
import { CopyButton } from '../../chat/CopyButton';
import { ReasoningBox } from '../../chat/ReasoningBox';
import { useChatStore, type ChatMessage, type ReferenceToken, type ReplyReference } from './chat-store';
import { ReferenceChip } from '../../chat/ReferenceChip';
import { ReferenceImageJump } from './ReferenceImageJump';
import { TurnUsagePanel } from '../../chat/TurnUsagePanel';
import { StageTimeline } from './StageTimeline';
import { StreamingAnswer, useSmoothedText } from '../../chat/StreamingAnswer';
import { copyButtonTitle, extractChapterText, referenceKind, resolveReferencePath, wikiLinkReferences } from './reply-text';

const KIND_ICON: Record<string, string> = { entity: '👤', concept: '💡', source: '📄', query: '❓', synthesis: '🧩', comparison: '⚖', overview: '🗺', clip: '📎' };

function ReferenceList({ references }: { references: ReplyReference[] }) {
  const [all, setAll] = useState(false);
  const projectPath = useWikiStore((s) => s.project?.path);
  if (references.length === 0) return null;
  const shown = all ? references : references.slice(0, 3);
  const open = async (r: ReplyReference) => {
    const s = useWikiStore.getState();
    if (!s.project) return;
    const path = await resolveReferencePath(s.project.path, r.path);
    if (path) s.setSelectedFile(path);
  };
  return (
    <div className="kv-chat-refs">
      <button type="button" className="kv-chat-refs-head" onClick={() => setAll((a) => !a)}>
        引用资料（{references.length}）
      </button>
      <ol>
        {shown.map((r, i) => (
          <li key={r.path}>
            <button type="button" title={pathOnDisk(r.path, projectPath)} onClick={() => void open(r)}>
              [{i + 1}] <span aria-hidden="true">{KIND_ICON[referenceKind(r.path)]}</span> {r.title}
            </button>
            <ReferenceImageJump reference={r} />
          </li>
        ))}
      </ol>
      {!all && references.length > 3 && (
        <button type="button" className="kv-chat-refs-more" onClick={() => setAll(true)}>
          +{references.length - 3} 条更多引用...
        </button>
      )}
    </div>
  );
}

export interface MessageViewProps {
  message: ChatMessage;
  streamingText?: string;
  running?: boolean;
  isLastAssistant?: boolean;
  loadingLine?: string | null;
}

// Memoised: while a reply streams, the conversation's earlier messages are not drawn again.
export const MessageView = memo(function MessageView({ message, streamingText, running = false, isLastAssistant = false, loadingLine }: MessageViewProps) {
  const novelMode = useWikiStore((s) => s.novelMode);
  const streaming = streamingText !== undefined;
  const raw = streaming ? streamingText : message.content;
  const smooth = useSmoothedText(raw, streaming);
  const { thinking, answer } = useMemo(() => splitReasoning(smooth.replace(/<!--[\s\S]*?-->/g, '')), [smooth]);

  if (message.discarded) return <div className="kv-chat-msg kv-chat-msg-discarded">已废弃</div>;

  if (message.role === 'user') {
    const refs = (message.attachedReferences as ReferenceToken[] | undefined) ?? [];
    return (
      <div className="kv-chat-msg kv-chat-msg-user" data-message-id={message.id}>
        <div className="kv-chat-bubble">{message.content}</div>
        {refs.length > 0 && (
          <div className="kv-chat-msg-refs">
            {refs.map((t) => (
              <ReferenceChip key={t.id} token={t} readOnly />
            ))}
          </div>
        )}
      </div>
    );
  }

  const toolCalls = (message.agentToolCalls as ToolCallRecord[] | undefined) ?? [];
  const stages = (message.agentStages as StageRecord[] | undefined) ?? [];
  const references = message.references?.length ? message.references : wikiLinkReferences(message.content);
  // The model's own reasoning tokens, kept on the message as they stream and after the run.
  const reasoning = typeof message.reasoning_content === 'string' ? message.reasoning_content : '';
  const showCopy = !streaming && message.role === 'assistant';
  return (
    <div className="kv-chat-msg kv-chat-msg-assistant" data-message-id={message.id} data-last={isLastAssistant || undefined}>
      <div className="kv-chat-avatar" aria-hidden="true">
        澜
      </div>
      <div className="kv-chat-msg-body">
        <div className="kv-chat-author">澜笺{running ? ' · 正在生成' : ''}</div>
        {stages.length > 0 && <StageTimeline stages={stages} />}
        {(toolCalls.length > 0 || reasoning) && <AgentTimeline records={toolCalls} thinking={reasoning} streaming={streaming} loadingLine={loadingLine} />}
        {thinking && <ReasoningBox text={thinking} streaming={streaming && !answer} />}
        {running && !answer && !thinking && !reasoning && toolCalls.length === 0 ? (
          <div className="kv-chat-waiting">
            <Spinner /> {loadingLine ?? '正在生成中...'}
          </div>
        ) : streaming ? (
          <StreamingAnswer text={answer} />
        ) : (
          <AnswerWithEdits
            answer={answer}
            applied={message.fileEditsApplied === true}
            ignored={message.fileEditsIgnored === true}
            onApplied={(results) => useChatStore.getState().updateMessage(message.id, { fileEditsApplied: true, fileEditResults: results })}
            onIgnore={() => useChatStore.getState().updateMessage(message.id, { fileEditsIgnored: true })}
          />
        )}
        {!streaming && <ReferenceList references={references} />}
        {showCopy && (
          <div className="kv-chat-actions" data-always={(novelMode && isLastAssistant) || undefined}>
            <CopyButton text={extractChapterText(message.content, toolCalls)} title={copyButtonTitle(message.content)} logTag="chat" />
            {!running && <TurnUsagePanel message={message} />}
          </div>
        )}
      </div>
    </div>
  );
});
