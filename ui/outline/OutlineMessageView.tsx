// One message of an outline conversation. The writer's shows its wizard request or text (a leading
// module command highlighted) with its references; the agent's shows its tool activity, thinking,
// alerts and text, the actions of a finished reply, and the cards that answer its questions.
import { memo, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { AgentTimeline, Spinner, type ApprovalActions } from '../chat/AgentTimeline';
import type { ToolCallRecord } from '../chat/agent-records';
import { AnswerWithEdits } from '../chat/AnswerWithEdits';
import type { CodeBlockView } from '../chat/ChatMarkdown';
import { CopyButton } from '../chat/CopyButton';
import { ReasoningBox } from '../chat/ReasoningBox';
import { ReferenceChip } from '../chat/ReferenceChip';
import { StreamingAnswer, useSmoothedText } from '../chat/StreamingAnswer';
import { TurnUsagePanel } from '../chat/TurnUsagePanel';
import { highlightCode } from '../chat/highlight';
import type { OutlineWorkflowMode } from '../project/workspace-settings';
import { showsContinueGeneration, showsWorkflowCard, visibleCards } from './card-selection';
import { decisionOf } from './decision-marks';
import { MultiAgentRunCard } from './MultiAgentRunCard';
import type { MultiAgentRun } from './multi-agent-record';
import { NovelRequestBubble } from './NovelRequestBubble';
import { DiscussionCard, IntentOptionsCard, NextStepCard, OutlineWorkflowCard, PlanConfirmCard, PlanQuestionsCard, type PlanAnswer } from './OutlineCards';
import { useOutlineChatStore } from './outline-chat-store';
import type { OutlineMessage, OutlineReferenceToken } from './outline-chat-types';
import { isFailedReply } from './reply-text';
import { elapsedLabel, replyDisplay } from './panel-rules';
import { parseIntentClarity, type IntentClarityResult, type OutlineDiscussProtocol, type OutlinePlanProtocol } from './protocols';
import type { NovelGenerationRequest } from './requirements';
import { StreamingReplyDisplay } from './streaming-display';
import { parseSlashCommand } from './workflow-routing';
import './outline.css';

/** What the cards and actions of a reply ask of the panel. */
export interface OutlineMessageHandlers {
  saveAsOutline: (text: string) => void;
  regenerate: (messageId: string) => void;
  confirmToolWrite: (messageId: string, callId: string) => void;
  rejectToolWrite: (messageId: string, callId: string) => void;
  chooseIntentOption: (option: { id: string; label: string; description?: string }) => Promise<unknown> | unknown;
  continueGeneration: (messageId: string, result: IntentClarityResult) => Promise<unknown> | unknown;
  submitPlanAnswers: (messageId: string, protocol: OutlinePlanProtocol, answers: PlanAnswer[]) => Promise<unknown> | unknown;
  confirmPlan: (messageId: string, protocol: OutlinePlanProtocol, editedText?: string) => Promise<unknown> | unknown;
  cancelPlan: (messageId: string) => void;
  submitDiscussAnswers: (messageId: string, protocol: OutlineDiscussProtocol, answers: Array<{ id: string; question: string; value: string }>) => Promise<unknown> | unknown;
  confirmDiscussion: (messageId: string, protocol: OutlineDiscussProtocol) => Promise<unknown> | unknown;
  chooseNextStep: (label: string, generationContext: boolean) => Promise<unknown> | unknown;
  /** The run card's "继续未完成的任务": the failed sub-agents of this reply run again. */
  resumeMultiAgentRun: (messageId: string) => Promise<unknown> | unknown;
  focusComposer: () => void;
}

function HtmlSourceBox({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  return (
    <span className="kv-outline-html-box">
      <span className="kv-outline-html-head">
        <strong>HTML 版本已生成</strong>
        <span>（保存时可选择 HTML 格式）</span>
        <button type="button" onClick={() => setOpen((o) => !o)}>
          {open ? '收起' : '展开源码'}
        </button>
      </span>
      {open && <code className="kv-outline-html-source" dangerouslySetInnerHTML={{ __html: highlightCode(text, 'html') }} />}
    </span>
  );
}

/** An "html" block is never rendered as a page: it shows as a box with its source on demand. */
const outlineCode: CodeBlockView = (lang, text) => (lang === 'html' ? <HtmlSourceBox text={text} /> : undefined);

/** A record read back from an older or damaged conversation file must not break the reply. */
function isRunRecord(v: unknown): v is MultiAgentRun {
  const r = v as MultiAgentRun | null | undefined;
  return !!r && typeof r === 'object' && Array.isArray(r.agents) && !!r.merge && typeof r.status === 'string';
}

function chips(refs: unknown): OutlineReferenceToken[] {
  return Array.isArray(refs) ? (refs as OutlineReferenceToken[]) : [];
}

export function OutlineUserMessage({ message }: { message: OutlineMessage }) {
  const request = message.novelGenerationRequest as NovelGenerationRequest | undefined;
  const command = parseSlashCommand(message.content);
  const refs = chips(message.attachedReferences);
  return (
    <div className="kv-chat-msg kv-chat-msg-user" data-message-id={message.id}>
      <div className="kv-chat-bubble">
        {request ? (
          <NovelRequestBubble request={request} />
        ) : command ? (
          <>
            <span className="kv-outline-slash">/{command.title}</span>
            {command.rest ? ` ${command.rest}` : ''}
          </>
        ) : (
          message.content
        )}
      </div>
      {refs.length > 0 && (
        <div className="kv-chat-msg-refs">
          {refs.map((t) => (
            <ReferenceChip key={t.id} token={{ ...t, displayTitle: t.displayTitle ?? t.title }} readOnly />
          ))}
        </div>
      )}
    </div>
  );
}

function useElapsed(startedAt: number | undefined, live: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!live) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [live]);
  return startedAt ? now - startedAt : 0;
}

function SourceList({ sources }: { sources: string[] }) {
  const [open, setOpen] = useState(false);
  if (sources.length === 0) return null;
  return (
    <div className="kv-chat-refs">
      <button type="button" className="kv-chat-refs-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        引用资料（{sources.length}）
      </button>
      {open && (
        <ul className="kv-outline-sources">
          {sources.map((s, i) => (
            <li key={i}>• {s}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** What the reply shows; while it streams, its finished paragraphs are cleaned once, not on every frame. */
function useReplyDisplay(message: OutlineMessage, text: string, streaming: boolean) {
  const live = useRef<StreamingReplyDisplay | null>(null);
  if (!streaming) live.current = null;
  else live.current ??= new StreamingReplyDisplay();
  const shown = live.current;
  return useMemo(() => (shown ? shown.show(message, text) : replyDisplay(message, text)), [shown, message, text]);
}

export interface OutlineMessageViewProps {
  conversationId: string;
  message: OutlineMessage;
  /** Present while this reply streams. */
  streamingText?: string;
  running: boolean;
  mode: OutlineWorkflowMode;
  /** The turn's status line ("正在关闭 reasoning 重试…"), when it has one. */
  statusText?: string;
  /** Why the cards cannot act now (the conversation runs, or no run may start); null when they can. */
  cardsDisabledReason: string | null;
  handlers: OutlineMessageHandlers;
}

export const OutlineMessageView = memo(function OutlineMessageView({ conversationId, message, streamingText, running, mode, statusText, cardsDisabledReason, handlers }: OutlineMessageViewProps) {
  const streaming = streamingText !== undefined;
  const smooth = useSmoothedText(streaming ? streamingText : message.content, streaming);
  const display = useReplyDisplay(message, smooth, streaming);
  const timing = message.generationTiming as { startedAt?: number } | undefined;
  const elapsed = useElapsed(timing?.startedAt, running);

  if (message.role === 'user') return <OutlineUserMessage message={message} />;

  const toolCalls = Array.isArray(message.agentToolCalls) ? (message.agentToolCalls as ToolCallRecord[]) : [];
  const reasoning = typeof message.reasoning_content === 'string' ? message.reasoning_content : '';
  const approvals: ApprovalActions = { confirm: (id) => handlers.confirmToolWrite(message.id, id), reject: (id) => handlers.rejectToolWrite(message.id, id) };
  const timeline = (toolCalls.length > 0 || reasoning) && <AgentTimeline records={toolCalls} thinking={reasoning} streaming={streaming} approvals={approvals} />;
  const finished = !streaming && !running;

  const intent = parseIntentClarity(message.content);
  const alerts: string[] = [];
  if (typeof message.intentProtocolError === 'string' && message.intentProtocolError) alerts.push(message.intentProtocolError);
  else if (finished && intent.kind === 'invalid') alerts.push(`意图分析格式无效，尚未开始生成：${intent.error}`);
  if (typeof message.outlinePlanError === 'string' && message.outlinePlanError) alerts.push(message.outlinePlanError);
  if (typeof message.outlineDiscussError === 'string' && message.outlineDiscussError) alerts.push(message.outlineDiscussError);

  const cards = visibleCards(message, !finished);
  const clear = intent.kind === 'valid' && intent.result.clarity === 'clear' ? intent.result : null;
  const showContinue = finished && showsContinueGeneration(message, !!clear);
  const disabled = cardsDisabledReason !== null;
  const reason = cardsDisabledReason ?? undefined;
  const plan = message.outlinePlanProtocol as OutlinePlanProtocol | undefined;
  const discuss = message.outlineDiscussProtocol as OutlineDiscussProtocol | undefined;
  const next = message.nextStepRecommendation as { recommendations: Array<{ id: string; label: string; reason?: string }> } | undefined;
  const multiAgentRun = isRunRecord(message.multiAgentRun) ? message.multiAgentRun : null;
  const showActions = finished && !display.protocolReply && display.answer.trim() !== '' && !isFailedReply(message.content);

  let body: ReactNode;
  if (running && !display.answer && !display.thinking && toolCalls.length === 0 && !reasoning) {
    body = (
      <div className="kv-chat-waiting">
        <Spinner /> {statusText || '正在生成中...'} · {elapsedLabel(elapsed)}
      </div>
    );
  } else if (streaming) body = <StreamingAnswer text={display.answer} codeBlock={outlineCode} />;
  else {
    const update = (patch: Partial<OutlineMessage>) => useOutlineChatStore.getState().updateMessage(conversationId, message.id, patch);
    body = (
      <AnswerWithEdits
        answer={display.answer}
        applied={message.fileEditsApplied === true}
        ignored={message.fileEditsIgnored === true}
        onApplied={(results) => update({ fileEditsApplied: true, fileEditResults: results })}
        onIgnore={() => update({ fileEditsIgnored: true })}
        codeBlock={outlineCode}
      />
    );
  }

  return (
    <div className="kv-chat-msg kv-chat-msg-assistant" data-message-id={message.id}>
      <div className="kv-chat-avatar" aria-hidden="true">
        澜
      </div>
      <div className="kv-chat-msg-body">
        <div className="kv-chat-author">AI 大纲{running ? ' · 正在生成' : ''}</div>
        {multiAgentRun ? (
          <MultiAgentRunCard run={multiAgentRun} busy={running || disabled} onResume={() => void handlers.resumeMultiAgentRun(message.id)} />
        ) : showsWorkflowCard(message, mode) ? (
          <OutlineWorkflowCard intentAnalysis={message.intentPhase === 'intent_analysis'} replyRunning={running} calls={toolCalls}>
            {timeline}
          </OutlineWorkflowCard>
        ) : (
          timeline
        )}
        {display.thinking && <ReasoningBox text={display.thinking} streaming={streaming && !display.answer} />}
        {alerts.map((a) => (
          <p key={a} className="kv-outline-alert" role="alert">
            {a}
          </p>
        ))}
        {body}
        {showActions && (
          <div className="kv-chat-actions kv-outline-actions">
            <button type="button" onClick={() => handlers.saveAsOutline(message.content)}>
              保存为大纲
            </button>
            <CopyButton text={display.answer} logTag="outline" />
            <button type="button" onClick={() => handlers.regenerate(message.id)}>
              重新生成
            </button>
            <TurnUsagePanel message={message} />
          </div>
        )}
        {finished && <SourceList sources={Array.isArray(message.sources) ? message.sources : []} />}
        {cards.intentOptions && message.intentClarityResult ? (
          <IntentOptionsCard result={message.intentClarityResult as IntentClarityResult} onChoose={handlers.chooseIntentOption} disabled={disabled} disabledReason={reason} />
        ) : null}
        {showContinue && clear && (
          <button type="button" className="kv-outline-continue" disabled={disabled} title={reason} onClick={() => void handlers.continueGeneration(message.id, clear)}>
            继续生成
          </button>
        )}
        {cards.planQuestions && plan && (
          <PlanQuestionsCard
            protocol={plan}
            decided={decisionOf(message, 'outlinePlanDecision') !== null}
            onSubmit={(answers) => handlers.submitPlanAnswers(message.id, plan, answers)}
            disabled={disabled}
            disabledReason={reason}
          />
        )}
        {cards.planConfirm && plan && (
          <PlanConfirmCard
            protocol={plan}
            decided={decisionOf(message, 'outlinePlanDecision') !== null}
            onConfirm={(edited) => handlers.confirmPlan(message.id, plan, edited)}
            onCancel={() => handlers.cancelPlan(message.id)}
            onSupplement={handlers.focusComposer}
            disabled={disabled}
            disabledReason={reason}
          />
        )}
        {cards.discussion && discuss && (
          <DiscussionCard
            protocol={discuss}
            decided={decisionOf(message, 'outlineDiscussDecision') !== null}
            onSubmitDecisions={(answers) => handlers.submitDiscussAnswers(message.id, discuss, answers)}
            onFinalize={() => handlers.confirmDiscussion(message.id, discuss)}
            onContinue={handlers.focusComposer}
            disabled={disabled}
            disabledReason={reason}
          />
        )}
        {cards.nextStep && next && (
          <NextStepCard
            recommendations={next.recommendations}
            onChoose={(_id, label) => handlers.chooseNextStep(label, message.intentPhase === 'generation')}
            disabled={disabled}
            disabledReason={reason}
          />
        )}
      </div>
    </div>
  );
});
