// The chat panel's parts that belong to the turn: the composer's warning and lock, the follow-up
// actions under the last reply and the plan confirmation of the active conversation.
import { useEffect, useRef, useState } from 'react';
import { refreshProjectState } from '../../../project/file-tree-refresh';
import { useWikiStore } from '../../../project/wiki-store';
import type { ToolCallRecord } from '../../../chat/agent-records';
import { useChatStore, type ChatMessage, type ReferenceToken } from '../chat-store';
import { ChapterPlanDialog } from './ChapterPlanDialog';
import { reviseChapterPlan, selfCheckChapterPlan } from './chapter-plan';
import { chatTurnRunner, planModelCall } from './chat-turn';
import { canContinueUnfinished, continueUnfinishedText, CONTINUE_UNFINISHED_SHOWN, nextChapterText, replyEndedWhole, saveReplyAsChapter } from './follow-ups';
import { recordRuleFeedback } from '../../../chat/habit-learning';
import { THREE_RUNS_MESSAGE } from './send-turn';
import { useTurnStore } from './turn-store';

/** The composer's state that the turn owns: its warning, whether a plan waits, and clears of its text. */
export function useTurnComposer(activeId: string | null, clear: () => void) {
  const warning = useTurnStore((s) => s.composerWarning);
  const planPending = useTurnStore((s) => (activeId ? !!s.pendingPlans[activeId] : false));
  const clears = useTurnStore((s) => (activeId ? s.composerClears[activeId] ?? 0 : 0));
  const seen = useRef({ id: activeId, clears });
  const runsFull = useChatStore((s) => {
    const running = Object.entries(s.runStates).filter(([, r]) => r.status === 'running');
    return running.length >= 3 && !running.some(([id]) => id === activeId);
  });
  useEffect(() => {
    // Only a clear of the conversation on show empties the composer; switching to another
    // conversation whose count differs is no clear.
    const switched = seen.current.id !== activeId;
    const cleared = !switched && clears !== seen.current.clears;
    seen.current = { id: activeId, clears };
    if (cleared) clear();
  }, [activeId, clears, clear]);
  // Switching the conversation clears the save status.
  useEffect(() => useTurnStore.getState().setSaveStatus(''), [activeId]);
  return { warning, planPending, blockedReason: runsFull ? THREE_RUNS_MESSAGE : null };
}

/** Every waiting plan is cancelled when the panel goes; a deleted conversation's plan and chips go with it. */
export function useTurnLifecycle() {
  useEffect(() => {
    const stop = useChatStore.subscribe((s, prev) => {
      if (s.conversations === prev.conversations) return;
      const ids = new Set(s.conversations.map((c) => c.id));
      for (const id of Object.keys(useTurnStore.getState().pendingPlans)) if (!ids.has(id)) useTurnStore.getState().answerPendingPlan(id, 'cancel');
      useTurnStore.getState().keepComposerChips(ids);
    });
    return () => {
      stop();
      useTurnStore.getState().cancelAllPendingPlans();
    };
  }, []);
}

export function PlanDialogHost({ activeId }: { activeId: string | null }) {
  const pending = useTurnStore((s) => (activeId ? s.pendingPlans[activeId] : undefined));
  if (!pending) return null;
  return (
    <ChapterPlanDialog
      open
      plan={pending.planContent}
      workflowMode={pending.workflowMode}
      onAnswer={(answer) => useTurnStore.getState().answerPendingPlan(pending.conversationId, answer)}
      selfCheck={(text) => selfCheckChapterPlan(planModelCall(), text, pending.contextPack)}
      revise={(text, check) => reviseChapterPlan(planModelCall(), text, check)}
    />
  );
}

function send(text: string, references: ReferenceToken[] = [], shownText?: string) {
  void chatTurnRunner()
    .send(text, references, shownText)
    .catch((err) => console.error('[chat] 发送失败:', err));
}

export function ReplyActions({ message, conversationId, streaming }: { message: ChatMessage; conversationId: string; streaming: boolean }) {
  const novelMode = useWikiStore((s) => s.novelMode);
  const saveStatus = useTurnStore((s) => s.saveStatus);
  const planPending = useTurnStore((s) => !!s.pendingPlans[conversationId]);
  const [saving, setSaving] = useState(false);
  if (message.isAgentRunning || planPending) return null;
  const toolCalls = (message.agentToolCalls as ToolCallRecord[] | undefined) ?? [];
  const whole = replyEndedWhole(message);

  const save = async () => {
    const wiki = useWikiStore.getState();
    if (!wiki.project) return;
    setSaving(true);
    const result = await saveReplyAsChapter({ projectPath: wiki.project.path, content: message.content, toolCalls, selectedFile: wiki.selectedFile });
    setSaving(false);
    if (!result.ok) {
      useTurnStore.getState().setSaveStatus(result.message);
      return;
    }
    useChatStore.getState().setMessageChapterRef(message.id, { chapterNumber: result.chapterNumber, path: result.path, savedAt: Date.now() });
    useTurnStore.getState().setSaveStatus(`已保存为${result.title}`);
    await refreshProjectState(wiki.project.path).catch(() => undefined);
    useWikiStore.getState().setSelectedFile(result.path);
    await useWikiStore.getState().setActiveView('wiki');
  };

  const regenerate = () => {
    const chat = useChatStore.getState();
    if (chat.isConversationStreaming(conversationId)) return;
    recordRuleFeedback('negative');
    const own = chat.messages.filter((m) => m.conversationId === conversationId);
    const lastAssistant = [...own].reverse().find((m) => m.role === 'assistant');
    const lastUser = [...own].reverse().find((m) => m.role === 'user');
    if (!lastUser) return;
    useChatStore.setState((s) => ({ messages: s.messages.filter((m) => m !== lastAssistant && m !== lastUser) }));
    chat.setConversationContextSummary(conversationId, undefined);
    send(lastUser.content, (lastUser.attachedReferences as ReferenceToken[] | undefined) ?? []);
  };

  const continueNext = () => {
    if (useChatStore.getState().isConversationStreaming(conversationId)) return;
    const target = Number((useWikiStore.getState().novelConfig as unknown as { chapterTargetChars?: number }).chapterTargetChars) || 3000;
    send(nextChapterText(target));
  };

  const continueUnfinished = () => {
    const chat = useChatStore.getState();
    if (chat.isConversationStreaming(conversationId)) return;
    const own = chat.messages.filter((m) => m.conversationId === conversationId);
    const at = own.findIndex((m) => m.id === message.id);
    const earlier = own
      .slice(0, at)
      .filter((m) => m.role === 'user')
      .map((m) => m.content)
      .reverse();
    send(continueUnfinishedText(message.content, earlier), [], CONTINUE_UNFINISHED_SHOWN);
  };

  return (
    <div className="kv-turn-actions">
      {novelMode && whole && (
        <button type="button" className="kv-turn-action" disabled={saving} onClick={() => void save()}>
          {saving ? '保存中' : '保存到章节库'}
        </button>
      )}
      <button type="button" className="kv-turn-action" disabled={streaming} onClick={regenerate}>
        重新生成
      </button>
      {novelMode && whole && (
        <button type="button" className="kv-turn-action" disabled={streaming} onClick={continueNext}>
          继续生成下一章
        </button>
      )}
      {novelMode && canContinueUnfinished(message.content) && (
        <span className="kv-turn-unfinished">
          <span className="kv-turn-note">这次深度生成已经完成了部分思考过程。点击“继续未完成”会基于上方已有阶段继续往后生成，通常比“重新生成”更节省 token；如果前面的思考方向本身不对，再使用“重新生成”。</span>
          <button type="button" className="kv-turn-action" disabled={streaming} title="基于已有思考过程继续生成，减少重复消耗" onClick={continueUnfinished}>
            继续未完成
          </button>
        </span>
      )}
      {saveStatus && (
        <p className="kv-turn-save-status" role="status">
          {saveStatus}
        </p>
      )}
    </div>
  );
}
